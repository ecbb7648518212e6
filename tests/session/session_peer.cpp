// A whole instance without screens, for tests across processes: one session in
// its own data folder, driven by commands on standard input, telling what
// happens as one JSON line per event on standard output. With
// "--piece-size N" it serves its files in pieces of N bytes.
//
// Commands (one per line on standard input):
//   accept DIR         accept offers into DIR
//   decline            decline offers
//   send HOST PORT PWD PATH...   offer the paths to another instance (PWD "-" for none)
//   start TID          start a received task again
//   stop TID           stop a received task
//   quit
//
// Events: ready (port, uid), offer (id, device, files, bytes), accepted (tid),
// declined (id), answered (tid, accepted, device), shareRequested (device),
// ended (tid, fromMe), sent (tid), error (text, kind, status), done (command).
#include "StdinLines.h"

#include "core/DeviceIdentity.h"
#include "session/TransferSession.h"
#include "store/ShareFilesDb.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTimer>

#include <cstdio>

namespace {

void emitLine(const QJsonObject &o)
{
    std::fputs(QJsonDocument(o).toJson(QJsonDocument::Compact).constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

QString fromUtf8(const std::string &s)
{
    return QString::fromStdString(s);
}

// Starts the session's services; true once the HTTPS service listens.
bool listen(TransferSession &session)
{
    QEventLoop wait;
    QObject::connect(&session, &TransferSession::serviceFailed, &wait, [&wait](const SessionResult &why) {
        if (why.error == SessionError::ServiceFailed)
            wait.quit();
    });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &wait, [&] {
        if (session.isServing())
            wait.quit();
    });
    poll.start(20);
    QTimer::singleShot(10000, &wait, &QEventLoop::quit);
    session.start();
    wait.exec();
    return session.isServing();
}

void emitError(const SessionResult &why)
{
    emitLine({{"event", "error"},
              {"text", fromUtf8(why.text)},
              {"kind", static_cast<int>(why.error)},
              {"status", why.status}});
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    ShareFilesDb::instance().open();
    TransferSession::Options options;
    const int sizeAt = app.arguments().indexOf("--piece-size");
    if (sizeAt > 0 && sizeAt + 1 < app.arguments().size())
        options.pieceSize = app.arguments().at(sizeAt + 1).toInt();
    TransferSession session(options);
    QString acceptInto; // empty: decline

    QObject::connect(&session, &TransferSession::offerArrived, &app, [&](const Offer &offer) {
        emitLine({{"event", "offer"},
                  {"id", fromUtf8(offer.id)},
                  {"device", fromUtf8(offer.deviceName)},
                  {"files", offer.files},
                  {"bytes", static_cast<qint64>(offer.bytes)}});
        const std::string id = offer.id;
        const auto decline = [&session, id] {
            if (session.decline(id).ok())
                emitLine({{"event", "declined"}, {"id", fromUtf8(id)}});
        };
        if (acceptInto.isEmpty()) {
            decline();
            return;
        }
        const SessionResult asked =
            session.accept(id, acceptInto.toStdString(), &app, [decline](const SessionResult &r, const TaskKey &key) {
                if (r.ok()) {
                    emitLine({{"event", "accepted"}, {"tid", fromUtf8(key.tid)}});
                    return;
                }
                emitError(r);
                // As a user whose folder is gone: the offer is turned down.
                if (r.error == SessionError::NoSuchFolder)
                    decline();
            });
        if (!asked.ok()) {
            emitError(asked);
            decline();
        }
    });
    QObject::connect(
        &session, &TransferSession::offerAnswered, &app, [](const TaskKey &key, bool accepted, const QString &device) {
            emitLine({{"event", "answered"}, {"tid", fromUtf8(key.tid)}, {"accepted", accepted}, {"device", device}});
        });
    QObject::connect(&session, &TransferSession::shareRequested, &app, [](const QString &device, const QString &) {
        emitLine({{"event", "shareRequested"}, {"device", device}});
    });
    QObject::connect(&session, &TransferSession::deviceMet, &app, [](const Device &device, const QString &code) {
        emitLine({{"event", "met"}, {"device", fromUtf8(device.info.name)}, {"code", code}});
    });
    QObject::connect(&session, &TransferSession::taskEnded, &app, [](const TaskKey &key) {
        emitLine({{"event", "ended"}, {"tid", fromUtf8(key.tid)}, {"fromMe", key.fromMe}});
    });

    const auto send = [&](const QStringList &args) {
        if (args.size() < 4) {
            emitLine({{"event", "error"}, {"text", "send HOST PORT PWD PATH..."}});
            return;
        }
        std::vector<std::string> paths;
        for (int i = 3; i < args.size(); ++i)
            paths.push_back(args[i].toStdString());
        const auto offered = [](const SessionResult &r, const TaskKey &key) {
            if (r.ok())
                emitLine({{"event", "sent"}, {"tid", fromUtf8(key.tid)}});
            else
                emitError(r);
        };
        const SessionResult asked = session.connectTo(
            args[0].toStdString(), args[1].toInt(), args[2] == "-" ? std::string() : args[2].toStdString(), &app,
            [&session, &app, paths, offered](const SessionResult &r, const Device &device) {
                if (!r.ok()) {
                    emitError(r);
                    return;
                }
                const SessionResult asked = session.offer(device, paths, &app, offered);
                if (!asked.ok())
                    emitError(asked);
            });
        if (!asked.ok())
            emitError(asked);
    };

    // Ready once the service listens. Tests running beside this one pick
    // free ports too: a port taken meanwhile is traded for another free one,
    // which the ready event names.
    for (int attempt = 0; attempt < 5 && !listen(session); ++attempt) {
        QTcpServer probe;
        probe.listen(QHostAddress::AnyIPv4, 0);
        DeviceIdentity moved = loadDeviceIdentity();
        moved.port = probe.serverPort();
        probe.close();
        saveDeviceIdentity(moved);
    }
    if (!session.isServing())
        emitLine({{"event", "error"}, {"text", "the service does not listen"}});
    QObject::connect(&session, &TransferSession::serviceFailed, &app, emitError);
    const DeviceIdentity me = loadDeviceIdentity();
    emitLine({{"event", "ready"}, {"port", me.port}, {"uid", fromUtf8(me.uid)}});

    auto run = [&](const QString &line) {
        QStringList words = line.split(' ', Qt::SkipEmptyParts);
        if (words.isEmpty())
            return;
        const QString verb = words.takeFirst();
        if (verb == "accept" && !words.isEmpty())
            acceptInto = words.join(' ');
        else if (verb == "decline")
            acceptInto.clear();
        else if (verb == "send")
            send(words);
        else if (verb == "start" && !words.isEmpty())
            session.resume(TaskKey{words.first().toStdString(), false});
        else if (verb == "stop" && !words.isEmpty())
            session.pause(TaskKey{words.first().toStdString(), false});
        else if (verb == "quit")
            app.quit();
        emitLine({{"event", "done"}, {"command", verb}});
    };
    const StdinLines input(run);
    const int code = app.exec();
    session.stop();
    return code;
}
