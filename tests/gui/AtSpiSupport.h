// What assistive tools read of this test program, through the real
// accessibility bus: the test runs under tests/gui/a11y-bus, and
// tests/gui/read_accessible.py reads it over AT-SPI.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

namespace pavise::test {

// Runs the reader while the event loop answers its questions.
inline QJsonObject ReadThroughAtSpi() {
    QProcess reader;
    // The Debian interpreter, which the Debian pyatspi package serves.
    reader.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(PAVISE_SOURCE_DIR "/tests/gui/read_accessible.py"),
                                             QCoreApplication::applicationName()});
    EXPECT_TRUE(QTest::qWaitFor([&] { return reader.state() == QProcess::NotRunning; }, 120000));
    EXPECT_EQ(reader.exitCode(), 0) << reader.readAllStandardError().toStdString();
    return QJsonDocument::fromJson(reader.readAllStandardOutput()).object();
}

}  // namespace pavise::test
