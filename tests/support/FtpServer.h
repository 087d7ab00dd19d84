#pragma once

#include <QProcess>
#include <QString>

// An FTP server on 127.0.0.1 serving one folder: pyftpdlib run by Debian's /usr/bin/python3 (the
// python3 first on PATH may lack Debian's packages). One account with full rights plus anonymous
// read access. Owned and driven by the test thread; the destructor stops the process.
class FtpServer
{
public:
    explicit FtpServer(const QString& user = QStringLiteral("haul"),
                       const QString& password = QStringLiteral("secret"));
    ~FtpServer();
    FtpServer(const FtpServer&) = delete;
    FtpServer& operator=(const FtpServer&) = delete;

    // bytesPerSecond > 0 throttles every data connection, so a transfer can be paused midway.
    bool start(const QString& rootFolder, qint64 bytesPerSecond = 0);
    void stop();

    quint16 port() const { return port_; }
    QString user() const { return user_; }
    QString password() const { return password_; }
    // "ftp://user:password@127.0.0.1:<port>/path", or anonymous without credentials.
    QString url(const QString& path, bool withCredentials = true) const;
    QString errorString() const { return error_; }

private:
    QString user_;
    QString password_;
    QProcess process_;
    quint16 port_ = 0;
    QString error_;
};
