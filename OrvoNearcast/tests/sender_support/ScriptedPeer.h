/*
 * Gathers the bytes of each connection in a buffer of its own until a whole request is there,
 * records it, asks the script for a reply and, unless that is silent, writes it and closes. The
 * work runs in Qt signal handlers, so the owning thread must run an event loop for requests to be
 * taken in. A connection carries one request; bytes that arrive after it was served are ignored.
 */
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>

// A stand-in Nearcast peer on 127.0.0.1 that records every request and answers as the test says.
class ScriptedPeer : public QObject {
    Q_OBJECT
public:
    struct Request {
        QByteArray method;
        QByteArray path;
        QHash<QByteArray, QByteArray> headers; // names lower-cased
        QList<QByteArray> headerOrder;
        QByteArray body;
    };
    struct Reply {
        int status = 200;
        QByteArray body;
        bool silent = false; // never answer
    };
    std::function<Reply(const Request &)> script;
    QList<Request> requests;

    ScriptedPeer()
    {
        m_server.listen(QHostAddress::LocalHost);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                // Shared with the readyRead lambda, which keeps the buffer alive between signals
                // so that a request may arrive in parts.
                auto buffer = std::make_shared<QByteArray>();
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                    buffer->append(socket->readAll());
                    serve(socket, *buffer);
                });
                connect(socket, &QTcpSocket::disconnected, this, [this] { ++disconnects; });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    quint16 port() const { return m_server.serverPort(); }
    int connections = 0;
    int disconnects = 0; // connections closed, by either side

    static QByteArray json(const QByteArray &text) { return text; }

private:
    void serve(QTcpSocket *socket, QByteArray &buffer)
    {
        if (socket->property("served").toBool())
            return;
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        Request request;
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        const QList<QByteArray> first = lines.first().trimmed().split(' ');
        request.method = first.value(0);
        request.path = first.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            const QByteArray name = line.left(colon).trimmed().toLower();
            // Only the first colon splits, so "Host: localhost:80" keeps its port. A repeated name
            // overwrites the earlier value here but appears twice in headerOrder.
            request.headers.insert(name, line.mid(colon + 1).trimmed());
            request.headerOrder.append(name);
        }
        const qint64 length = request.headers.value("content-length", "0").toLongLong();
        if (buffer.size() - (end + 4) < length)
            return;
        request.body = buffer.mid(end + 4, length);
        socket->setProperty("served", true);
        // Recorded before the script runs, so a script that looks at requests finds the current
        // one last.
        requests.append(request);
        const Reply reply = script ? script(request) : Reply{};
        // The socket stays open, which leaves the sender to wait or hang up.
        if (reply.silent)
            return;
        QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + " X\r\nContent-Type: application/json\r\n"
                         "Connection: close\r\nContent-Length: " + QByteArray::number(reply.body.size()) + "\r\n\r\n"
                         + reply.body;
        socket->write(out);
        // Qt holds the close back until the pending output is written.
        socket->disconnectFromHost();
    }

    QTcpServer m_server;
};
