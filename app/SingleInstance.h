// One running copy per user: a lock held while the program runs, and a local
// socket on which the running copy hears the messages later copies send.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>

class QLocalServer;

namespace pavise {

inline constexpr const char* kInstanceName = "QUARLE_PERSONAL_FIREWALL";

class TSingleInstance : public QObject {
    Q_OBJECT
public:
    TSingleInstance();
    ~TSingleInstance() override;

    // Where the lock and the socket live: the user's runtime folder, else a
    // per-user name in /tmp, so users of one machine never meet.
    static QString Folder();
    static QString SocketPath();

    // False when another copy holds the lock. A lock that cannot be made at
    // all counts as success: the program then carries on as the only copy.
    bool Acquire();
    // Starts taking messages; only connections of this user are heard.
    bool Listen();
    // Sends a message to the running copy; false when none listens.
    static bool Post(std::uint32_t message, int timeoutMs = 2000);

signals:
    void MessageReceived(std::uint32_t message);

private:
    void OnConnection();

    int lockFd_ = -1;
    QLocalServer* server_ = nullptr;
};

}  // namespace pavise
