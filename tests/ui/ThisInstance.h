// This test process as a whole instance named "me" beside session_peer
// processes: its own data folder, an identity on a free port, the catalogue,
// the share store, the services running and the application-wide models made.
#pragma once

#include "SessionPeerProcess.h"
#include "TempDataHome.h"

#include "core/DeviceIdentity.h"
#include "store/ShareFilesDb.h"
#include "ui/Catalogue.h"
#include "ui/DevicesModel.h"
#include "ui/ServerModel.h"
#include "ui/TaskMgrModel.h"

#include <QtTest>

#include <memory>

// Fills home. A failure is a test failure: check QTest::currentTestFailed() after it.
inline void startThisInstance(std::unique_ptr<TempDataHome> &home)
{
    home = std::make_unique<TempDataHome>();
    DeviceIdentity me = loadDeviceIdentity();
    me.name = "me";
    me.port = freePort();
    QVERIFY(saveDeviceIdentity(me));
    QVERIFY(installCatalogue(QCoreApplication::instance()));
    QVERIFY(ShareFilesDb::instance().open());
    ServerModel::instance()->start();
    QVERIFY(QTest::qWaitFor([] { return ServerModel::instance()->session()->isServing(); }, 10000));
    QVERIFY(TaskMgrModel::instance());
    QVERIFY(DevicesModel::instance());
}
