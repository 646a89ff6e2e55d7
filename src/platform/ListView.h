#pragma once

#include "platform/UpdatingList.h"

#include <QPersistentModelIndex>

class TImageList;

enum class TViewStyle
{
    vsIcon,
    vsList
};

// An item of the thumbnail strip: a caption and the index of its image in the strip's image
// list. It keeps no image of its own; its icon is looked up in the image list when drawn.
class TListItem : public QListWidgetItem
{
public:
    TListItem();

    QString Caption() const { return text(); }
    void SetCaption(const QString& caption) { setText(caption); }
    // -1 for no image.
    int ImageIndex() const { return FImageIndex; }
    void SetImageIndex(int index);

    QVariant data(int role) const override;

private:
    int FImageIndex = -1;
};

// The thumbnail strip: large icons with one line of caption below, read-only, one selected
// item that stays marked while the strip has no focus.
class TListView : public TUpdatingList
{
    Q_OBJECT
public:
    explicit TListView(QWidget* parent = nullptr);

    // Setting the style the strip already has does nothing; switching away and back lays the
    // items out again for the strip's width.
    void SetViewStyle(TViewStyle style);
    TViewStyle ViewStyle() const { return FViewStyle; }

    // The images (not owned) that items point at; their size is the strip's icon size.
    void SetLargeImages(TImageList* images);
    TImageList* LargeImages() const { return FLargeImages; }

    int Count() const { return count(); }
    // Appends an item and answers it.
    TListItem* Add(const QString& caption = QString(), int imageIndex = -1);
    // The item at the position; raises TError when there is none (or it was not made by Add).
    TListItem* Item(int index) const;
    // The item's position, -1 when it is not in the strip.
    int IndexOf(const QListWidgetItem* item) const;
    // An item as a call that runs later keeps it: Held answers the item, or nullptr once the
    // item has left the strip (a clearing deletes every item).
    QPersistentModelIndex Hold(const QListWidgetItem* item) const;
    QListWidgetItem* Held(const QPersistentModelIndex& held) const;
    void Clear();

    // The selected item's position, -1 when none. Setting another position selects that item
    // (SelectItem follows); setting the selected one does nothing, and -1 clears the selection.
    int ItemIndex() const;
    void SetItemIndex(int index);

signals:
    // An item became selected (selected true) or lost the selection (selected false). The
    // item that lost it is reported first.
    void SelectItem(QListWidgetItem* item, bool selected);

private:
    void ApplyIconMode();
    void ApplyImageSize();
    void ReportSelection(const QItemSelection& selected, const QItemSelection& deselected);

    TViewStyle FViewStyle = TViewStyle::vsIcon;
    TImageList* FLargeImages = nullptr;
};
