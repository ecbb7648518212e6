// Two halves of the loopback transfer benchmark, run as separate processes so
// that the receiver's memory is measured alone:
//   serve <file> <port> <ready-file>   offers <file> in a send task and serves it
//                                      until stdin closes; writes "tid fid" to
//                                      <ready-file> once listening
//   receive <port> <tid> <fid> <dest>  pulls the file with receiveFile and prints
//                                      "bytes seconds peak-rss-kib"
// Both use the data folder that XDG_DATA_HOME points at.
#include "client/FileReceive.h"
#include "server/FileWork.h"
#include "server/LanferryHttpServer.h"
#include "store/TaskStore.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <thread>

namespace {

int serve(const std::string &file, int port, const std::string &readyFile)
{
    DeviceIdentity me = loadDeviceIdentity();
    me.port = port;
    me.pwd.clear();
    if (!saveDeviceIdentity(me)) {
        std::cerr << "cannot save the settings\n";
        return 1;
    }
    TransferTask task = newOutgoingTask(me.uid, "127.0.0.1", port, "bench-peer", "Bench", "win");
    std::vector<TransferFile> files;
    // Anything other than exactly one entry for the path ends the serve half with exit 1 at the
    // check below.
    addLocalPath(task.uid, files, file, std::string(), std::string());
    TaskStore store(true);
    if (files.size() != 1 || !store.createTask(task, files)) {
        std::cerr << "cannot create the send task: " << store.lastError() << "\n";
        return 1;
    }

    LanferryHttpServer server;
    server.onReadFile = readFileForPeer;
    server.onReadThumb = makeThumbnail;
    server.onServerError = [](const std::string &m) { std::cerr << m << "\n"; };
    // Each callback gets a handler, and those the bench has no use for do nothing; an incoming
    // task gets a default-constructed result.
    server.onTaskRecv = [](const TransferTask &, const std::vector<TransferFile> &,
                           const LanferryHttpServer::Caller &) { return OnTaskRecvResult(); };
    server.onTaskProgress = [](const std::string &, const std::string &, const TransferFileStatus &) {};
    server.onTaskNotif = [](const TransferTask &, bool) {};
    server.onTaskStart = [](const std::string &) {};
    server.onTaskStop = [](const std::string &) {};
    server.onShareFile = [](const std::string &, const ShareFile &, std::vector<TransferFile> &) {};
    server.onShareReq = [](const std::string &, const DeviceIdentity &) {};
    if (!server.start()) {
        std::cerr << server.lastError() << "\n";
        return 1;
    }
    // Polls for up to 500 × 10 ms = 5 s. The ready file is written after that even if the server
    // never reported listening.
    for (int i = 0; i < 500 && !server.isListening(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Written as "tid fid", the two values the receive half takes as its arguments.
    std::ofstream(readyFile) << task.uid << " " << files[0].uid << "\n";
    // Serve until the script closes our stdin.
    std::string ignored;
    // Reads and discards lines until end of file, which is when the script closes stdin.
    while (std::getline(std::cin, ignored)) {
    }
    server.stop();
    return 0;
}

int receive(int port, const std::string &tid, const std::string &fid, const std::string &dest)
{
    LanferryHttpClient client;
    const auto start = std::chrono::steady_clock::now();
    // Splits dest at its last slash into folder and file name. For example "/tmp/out.bin" gives
    // "/tmp" and "out.bin", and a bare "out.bin" goes into ".".
    const size_t slash = dest.rfind('/');
    const ReceiveTarget target{slash == std::string::npos ? std::string(".") : dest.substr(0, slash),
                               slash == std::string::npos ? dest : dest.substr(slash + 1),
                               std::numeric_limits<int64_t>::max()};
    const TransferFileStatus st = receiveFile(client, PeerEndpoint{"127.0.0.1", port, ""}, TaskKey{tid, false}, fid,
                                              std::string(), TransferFileStatus{}, target, nullptr, nullptr);
    // The time covers the whole receiveFile call, connection included, measured on the monotonic
    // clock.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Status 1 is taken as success; any other value prints the status's error text and exits 1.
    if (st.status != 1) {
        std::cerr << "receive failed: " << st.error << "\n";
        return 1;
    }
    // On Linux ru_maxrss is the peak resident size of this process in KiB, which is why the
    // receiver runs as its own process.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // The byte count printed is the final offset the receive reached.
    std::printf("%lld %.3f %ld\n", static_cast<long long>(st.offset), seconds, usage.ru_maxrss);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    // Each mode needs its exact argument count; anything else prints the usage and exits 2.
    if (mode == "serve" && argc == 5)
        return serve(argv[2], std::stoi(argv[3]), argv[4]);
    if (mode == "receive" && argc == 6)
        return receive(std::stoi(argv[2]), argv[3], argv[4], argv[5]);
    std::cerr << "usage: " << argv[0] << " serve <file> <port> <ready-file>\n"
              << "       " << argv[0] << " receive <port> <tid> <fid> <dest>\n";
    return 2;
}
