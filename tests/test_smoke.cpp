/*
 * Checks that an exception thrown inside TApplication::Guarded reaches the handler set by
 * SetOnException, message intact, and that the handler depth returns to zero afterwards.
 */
#include "platform/Application.h"

#include <QCoreApplication>
#include <QString>

#include <gtest/gtest.h>

#include <stdexcept>

TEST(Guard, ExceptionReachesTheHandlerAndNotQt)
{
    QString seen;
    TApplication::SetOnException(
        [&](std::exception_ptr e) { seen = TApplication::ExceptionMessage(e); });
    TApplication::Guarded(qApp, [] { throw std::runtime_error("boom"); });
    // Cleared before the checks, so no later call reaches a handler holding a reference to the
    // local seen.
    TApplication::SetOnException(nullptr);
    EXPECT_EQ(seen, QStringLiteral("boom"));
    EXPECT_EQ(TApplication::HandlerDepth(), 0);
}
