/*
 * Lets one copy of the program hold a per-user lock and receive message numbers that other copies
 * send. Acquire tries the lock; the copy that gets it calls Listen, and a copy that is refused can
 * call Post, which reaches the first through the same SocketPath. Acquire has to come before
 * Listen, because Listen removes the socket already at that path. The lock lasts until the
 * destructor closes lockFd_.
 */
#include "app/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QtEndian>

namespace pavise {

namespace {

// A message travels as three little-endian 32-bit words: number, wParam, lParam.
constexpr int kFrameSize = 12;

// Asks the kernel who is at the other end; a failed query counts as another user.
bool PeerIsThisUser(QLocalSocket* socket) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return false;
    return peer.uid == getuid();
}

}  // namespace

TSingleInstance::TSingleInstance() = default;

TSingleInstance::~TSingleInstance() {
    if (lockFd_ >= 0) close(lockFd_);
}

QString TSingleInstance::Folder() {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir(QString::fromLocal8Bit(runtime)).exists()) return QString::fromLocal8Bit(runtime);
    return QDir::tempPath();
}

QString TSingleInstance::SocketPath() {
    const QString name = QString::fromLatin1(kInstanceName);
    if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) return Folder() + '/' + name;
    // The temporary folder can be shared between users, so the user id keeps their names apart.
    return Folder() + '/' + name + '-' + QString::number(getuid());
}

bool TSingleInstance::Acquire() {
    const QByteArray path = QFile::encodeName(SocketPath() + QStringLiteral(".lock"));
    // O_CLOEXEC matters because a flock lives as long as its open file does: a started program
    // that inherited it would keep the lock after this one ends.
    lockFd_ = open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0) return true;
    if (flock(lockFd_, LOCK_EX | LOCK_NB) == 0) return true;
    close(lockFd_);
    lockFd_ = -1;
    return false;
}

bool TSingleInstance::Listen() {
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // Holding the lock, a socket left over from a copy that crashed is ours to replace.
    QLocalServer::removeServer(SocketPath());
    if (!server_->listen(SocketPath())) return false;
    connect(server_, &QLocalServer::newConnection, this, &TSingleInstance::OnConnection);
    return true;
}

void TSingleInstance::OnConnection() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        // Connected before the user check so that a refused socket is freed too.
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!PeerIsThisUser(socket)) {
            socket->abort();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // A stream keeps no message borders: 30 waiting bytes give two frames, and the other 6
            // stay until more arrive.
            while (socket->bytesAvailable() >= kFrameSize) {
                const QByteArray frame = socket->read(kFrameSize);
                emit MessageReceived(qFromLittleEndian<quint32>(frame.constData()));
            }
        });
    }
}

bool TSingleInstance::Post(std::uint32_t message, int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(SocketPath());
    // The timeout applies to connecting and to writing separately, so a call can take about twice
    // timeoutMs.
    if (!socket.waitForConnected(timeoutMs)) return false;
    char frame[kFrameSize] = {};
    qToLittleEndian<quint32>(message, frame);
    socket.write(frame, kFrameSize);
    const bool sent = socket.waitForBytesWritten(timeoutMs);
    socket.disconnectFromServer();
    return sent;
}

}  // namespace pavise
