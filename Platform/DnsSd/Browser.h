#pragma once

#include "Platform/DnsSd/BrowseResult.h"
#include "Platform/DnsSd/DnsSdError.h"

#include <QList>
#include <QObject>

#include <optional>

namespace Platform::DnsSd {

// Browses one service type. Lives on the main thread; every report arrives there, later than
// the call that caused it (never from inside start()). Failed and Cancelled are final: after
// a failure (the daemon went away, say) make a new browser.
class Browser : public QObject {
    Q_OBJECT
public:
    enum class State { Setup, Ready, Failed, Cancelled };
    Q_ENUM(State)
    // Whether each result also carries the service's TXT record (one lookup per service).
    enum class Records { Names, NamesAndTxt };
    Q_ENUM(Records)

    QString type() const { return m_type; }
    QString domain() const { return m_domain; }
    Records records() const { return m_records; }
    State state() const { return m_state; }
    std::optional<DnsSdError> error() const { return m_error; }
    // The complete current set: one entry per name, interface, address family and domain.
    QList<BrowseResult> results() const { return m_results; }

    virtual void start() = 0;
    // Reports Cancelled (later) unless the browser had already ended.
    virtual void cancel() = 0;

signals:
    void stateChanged(Platform::DnsSd::Browser::State state);
    void resultsChanged(const QList<Platform::DnsSd::BrowseResult> &results);

protected:
    Browser(QString type, QString domain, Records records, QObject *parent)
        : QObject(parent), m_type(std::move(type)), m_domain(std::move(domain)), m_records(records)
    {
    }
    void setState(State state, std::optional<DnsSdError> error = std::nullopt)
    {
        m_state = state;
        m_error = std::move(error);
        emit stateChanged(state);
    }
    void setResults(QList<BrowseResult> results)
    {
        if (results == m_results)
            return;
        m_results = std::move(results);
        emit resultsChanged(m_results);
    }

private:
    QString m_type;
    QString m_domain;
    Records m_records;
    State m_state = State::Setup;
    std::optional<DnsSdError> m_error;
    QList<BrowseResult> m_results;
};

} // namespace Platform::DnsSd
