#pragma once

#include "MainUnit.h"
#include "decoding/DecoderClient.h"
#include "support/Printers.h"
#include "support/ScriptedDialogs.h"

#include <QImage>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <vector>

// The main window, shown offscreen with scripted dialogs, for the tests of what the window
// does. A test that must prepare something before the window exists (a current directory, a
// folder) does so in its own SetUp and then calls this one's. Public, so that the tables of
// ways to act can reach the window and the dialogs through the test.
class TWindowFixture : public ::testing::Test
{
public:
    // Clears the terminating flag that an earlier test's Exit may have left, then shows the
    // window and waits until it is exposed.
    void SetUp() override;
    // Closes the window and clears the flag again; an answer queued for a dialog that never
    // came is a failure.
    void TearDown() override;

    // The three containers of the list agree entry by entry: as many lines as strip items and
    // thumbnails, item i showing image i, captioned with the line (Open) or its bare name, and
    // no list left inside an update bracket.
    void ExpectParallel() const;

    // Thumbnail i as the strip draws it once it is there: one whose pixels the store let go
    // is drawn, which asks for it again, and awaited (a null image when it did not come).
    QImage StripThumbnail(int index) const;
    // A budget of so many thumbnails of the window's size.
    void KeepThumbnails(int count) const;

    TScriptedDialogs dialogs; // outlives the window
    std::unique_ptr<TMainForm> form;
};

// Records every decode the program asks for; a test may act at the moment one begins.
class TLoadLog
{
public:
    struct Load
    {
        QString path;
        TDecodeKind kind;
    };

    TLoadLog();
    ~TLoadLog();
    TLoadLog(const TLoadLog&) = delete;
    TLoadLog& operator=(const TLoadLog&) = delete;

    int Count(TDecodeKind kind) const;

    std::vector<Load> loads;
    QStringList paths; // the paths of loads, in their order
    std::function<void(const QString&, TDecodeKind)> onLoad;
};
