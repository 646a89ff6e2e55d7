#pragma once

#include <QListWidget>

class TImageList;

enum class TViewStyle { vsIcon, vsList };

// The thumbnail strip (placeholder until the strip is built).
class TListView : public QListWidget
{
    Q_OBJECT
public:
    explicit TListView(QWidget* parent = nullptr);
    void BeginUpdate();
    void EndUpdate();
    void SetViewStyle(TViewStyle style);
    TViewStyle ViewStyle() const { return FViewStyle; }
    void SetLargeImages(TImageList* images) { FLargeImages = images; }
    TImageList* LargeImages() const { return FLargeImages; }

signals:
    // An item became selected (selected true) or lost the selection (selected false).
    void SelectItem(QListWidgetItem* item, bool selected);

private:
    TViewStyle FViewStyle = TViewStyle::vsIcon;
    TImageList* FLargeImages = nullptr;
};
