#pragma once

#include "MainUnit.h"

// Reaches the browser state of the main window, which the program keeps private: for the
// tests, and for the benchmark, which times ShowPicture without the selection around it.
struct TMainFormTestAccess
{
    static double& Scale(TMainForm& form) { return form.FScale; }
    static qint32& CurrentIndex(TMainForm& form) { return form.FCurrentIndex; }
    static qint32& ThumbSize(TMainForm& form) { return form.FThumbSize; }
    static bool& Busy(TMainForm& form) { return form.FBusy; }
    static bool& StopRequested(TMainForm& form) { return form.FStopRequested; }
    static quint64 SelectionSerial(const TMainForm& form) { return form.FSelectionSerial; }

    static void ShowPicture(TMainForm& form, int index) { form.ShowPicture(index); }
    static void SelectPicture(TMainForm& form, int index) { form.SelectPicture(index); }
};
