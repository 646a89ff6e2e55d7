/*
 * Counts nested update brackets and defers item layout to the outermost EndUpdate.
 */
#include "platform/UpdatingList.h"

void TUpdatingList::BeginUpdate()
{
    if (FUpdateCount++ == 0)
        setUpdatesEnabled(false);
}

void TUpdatingList::EndUpdate()
{
    // An unmatched EndUpdate is ignored, so the count never goes below zero.
    if (FUpdateCount == 0)
        return;
    if (--FUpdateCount > 0)
        return;
    // The layout runs before repainting is enabled again, so the first repaint sees the final
    // layout.
    if (FLayoutDeferred) {
        FLayoutDeferred = false;
        doItemsLayout();
    }
    setUpdatesEnabled(true);
}

void TUpdatingList::doItemsLayout()
{
    if (FUpdateCount > 0) {
        FLayoutDeferred = true;
        return;
    }
    ++FLayoutCount;
    QListWidget::doItemsLayout();
}
