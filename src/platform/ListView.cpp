#include "platform/ListView.h"

#include "platform/Errors.h"
#include "platform/ImageList.h"

#include <QFontMetrics>
#include <QPersistentModelIndex>

#include <string>
#include <vector>

TListItem::TListItem() : QListWidgetItem(nullptr, QListWidgetItem::UserType) {}

void TListItem::SetImageIndex(int index)
{
    // A field, not item data: a role's value costs every one of half a million items a
    // record of its own. The strip repaints; asking for the item's place instead would lay
    // out a strip that waits in an update bracket.
    if (index == FImageIndex)
        return;
    FImageIndex = index;
    if (QListWidget* view = listWidget())
        view->viewport()->update();
}

QVariant TListItem::data(int role) const
{
    if (role == Qt::DecorationRole) {
        // Asked for when the item is painted: that counts as drawing the image, and one whose
        // pixels were let go is drawn again.
        const auto* view = qobject_cast<const TListView*>(listWidget());
        TImageList* images = view ? view->LargeImages() : nullptr;
        if (!images)
            return QVariant();
        const QPixmap pixmap = images->Draw(ImageIndex());
        return pixmap.isNull() ? QVariant() : QVariant(pixmap);
    }
    return QListWidgetItem::data(role);
}

TListView::TListView(QWidget* parent) : TUpdatingList(parent)
{
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setDragEnabled(false);
    setDragDropMode(QAbstractItemView::NoDragDrop);
    setAcceptDrops(false);
    // The selection keeps its colours when the strip loses the focus.
    QPalette colours = palette();
    colours.setColor(QPalette::Inactive, QPalette::Highlight,
                     colours.color(QPalette::Active, QPalette::Highlight));
    colours.setColor(QPalette::Inactive, QPalette::HighlightedText,
                     colours.color(QPalette::Active, QPalette::HighlightedText));
    setPalette(colours);
    ApplyIconMode();
    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &TListView::ReportSelection);
}

void TListView::ApplyIconMode()
{
    setViewMode(QListView::IconMode);
    setMovement(QListView::Static);
    setFlow(QListView::LeftToRight);
    setWrapping(true);
    setResizeMode(QListView::Fixed);
    setUniformItemSizes(true);
    setWordWrap(false);
    setTextElideMode(Qt::ElideRight);
    ApplyImageSize();
}

void TListView::ApplyImageSize()
{
    const QSize icon =
        FLargeImages ? QSize(FLargeImages->Width(), FLargeImages->Height()) : QSize(60, 60);
    // Room for the thumbnail and one line of caption, elided to the cell's width.
    const QSize grid(icon.width() + 16, icon.height() + fontMetrics().height() + 8);
    if (iconSize() != icon)
        setIconSize(icon);
    if (gridSize() != grid)
        setGridSize(grid);
}

void TListView::SetLargeImages(TImageList* images)
{
    if (FLargeImages)
        disconnect(FLargeImages, nullptr, this, nullptr);
    FLargeImages = images;
    if (FLargeImages) {
        connect(FLargeImages, &TImageList::Changed, this, [this] {
            ApplyImageSize();
            viewport()->update();
        });
        connect(FLargeImages, &TImageList::ImageRestored, this, [this](int index) {
            // Inside an update bracket nothing is painted, and no item has its place yet.
            if (UpdateCount() > 0)
                return;
            // Item i shows image i while every thumbnail was added; otherwise look at all.
            const auto* entry = dynamic_cast<const TListItem*>(item(index));
            if (entry && entry->ImageIndex() == index)
                viewport()->update(visualItemRect(entry));
            else
                viewport()->update();
        });
        connect(FLargeImages, &QObject::destroyed, this, [this] { FLargeImages = nullptr; });
    }
    ApplyImageSize();
    viewport()->update();
}

void TListView::SetViewStyle(TViewStyle style)
{
    if (style == FViewStyle)
        return;
    FViewStyle = style;
    if (style == TViewStyle::vsIcon)
        ApplyIconMode();
    else
        setViewMode(QListView::ListMode);
}

TListItem* TListView::Add(const QString& caption, int imageIndex)
{
    auto* entry = new TListItem;
    addItem(entry);
    entry->SetCaption(caption);
    entry->SetImageIndex(imageIndex);
    return entry;
}

TListItem* TListView::Item(int index) const
{
    auto* entry = dynamic_cast<TListItem*>(item(index));
    if (!entry)
        throw TError("List index (" + std::to_string(index) + ") out of bounds");
    return entry;
}

int TListView::IndexOf(const QListWidgetItem* entry) const
{
    if (!entry || entry->listWidget() != this)
        return -1;
    return row(entry);
}

QPersistentModelIndex TListView::Hold(const QListWidgetItem* entry) const
{
    if (!entry || entry->listWidget() != this)
        return {};
    return QPersistentModelIndex(indexFromItem(entry));
}

QListWidgetItem* TListView::Held(const QPersistentModelIndex& held) const
{
    if (!held.isValid() || held.model() != model())
        return nullptr;
    return itemFromIndex(held);
}

void TListView::Clear()
{
    clear();
}

int TListView::ItemIndex() const
{
    const QModelIndexList rows = selectionModel()->selectedIndexes();
    return rows.isEmpty() ? -1 : rows.first().row();
}

void TListView::SetItemIndex(int index)
{
    if (index < -1 || index >= count())
        return;
    if (index == -1) {
        clearSelection();
        return;
    }
    if (index == ItemIndex())
        return;
    setCurrentRow(index);
}

void TListView::ReportSelection(const QItemSelection& selected, const QItemSelection& deselected)
{
    // A handler may run the message loop and clear the strip; persistent indexes tell which
    // items are still there when their turn comes.
    std::vector<QPersistentModelIndex> lost;
    std::vector<QPersistentModelIndex> gained;
    for (const QModelIndex& index : deselected.indexes())
        lost.emplace_back(index);
    for (const QModelIndex& index : selected.indexes())
        gained.emplace_back(index);
    for (const auto& index : lost) {
        if (QListWidgetItem* entry = index.isValid() ? itemFromIndex(index) : nullptr)
            emit SelectItem(entry, false);
    }
    for (const auto& index : gained) {
        if (QListWidgetItem* entry = index.isValid() ? itemFromIndex(index) : nullptr)
            emit SelectItem(entry, true);
    }
}
