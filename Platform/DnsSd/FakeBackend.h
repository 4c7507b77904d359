#pragma once

#include "Platform/DnsSd/Backend.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <functional>

#include <variant>

namespace Platform::DnsSd {

class FakeBackend;

// A browser whose results the test sets by hand.
class FakeBrowser final : public Browser {
    Q_OBJECT
public:
    FakeBrowser(FakeBackend *backend, const QString &type, Records records, const QString &domain);
    void start() override;
    void cancel() override;

    bool started() const { return m_started; }
    // Reported later, through the event loop, as the real browsers do.
    void report(const QList<BrowseResult> &results);
    void reportServices(const QList<ServiceInstance> &services); // without TXT records
    void fail(const DnsSdError &error);

private:
    QPointer<FakeBackend> m_backend;
    bool m_started = false;
};

class FakeResolver final : public Resolver {
    Q_OBJECT
public:
    FakeResolver(FakeBackend *backend, const ServiceInstance &service);
    void start(std::chrono::milliseconds timeout) override;
    bool isPending() const { return m_started && !m_done; }

    // Answers now, whatever the backend's script says.
    void answer(const ResolvedService &result);
    void answerFailure(const DnsSdError &error);

private:
    void finishLater(std::function<void()> emitter);

    QPointer<FakeBackend> m_backend;
    QTimer *m_timer = nullptr;
    bool m_started = false;
    bool m_done = false;
};

class FakePublisher final : public Publisher {
    Q_OBJECT
public:
    explicit FakePublisher(FakeBackend *backend);
    ~FakePublisher() override;
    void publish(const ServiceDescription &description) override;
    void unpublish() override;
    ServiceDescription description() const { return m_description; }

private:
    friend class FakeBackend;
    // The daemon went away (the registration is lost) or came back (registered again).
    void daemonChanged(bool running);

    QPointer<FakeBackend> m_backend;
    ServiceDescription m_description;
    QString m_name;
    bool m_wanted = false;
};

// DNS-SD without a daemon, for tests of the logic above it: the test lists services on the
// browsers, scripts what each resolution answers (or that it never does) and can take the
// daemon away.
class FakeBackend final : public Backend {
    Q_OBJECT
public:
    struct Never {};
    using Answer = std::variant<Never, ResolvedService, DnsSdError>;

    explicit FakeBackend(QObject *parent = nullptr);

    DaemonState daemonState() const override { return m_state; }
    void setDaemonState(DaemonState state);

    std::unique_ptr<Browser> createBrowser(const QString &type, Browser::Records records = Browser::Records::Names,
                                           const QString &domain = {}) override;
    std::unique_ptr<Resolver> createResolver(const ServiceInstance &service) override;
    std::unique_ptr<Publisher> createPublisher() override;

    // Live (not destroyed) browsers and resolvers, oldest first.
    QList<FakeBrowser *> browsers() const;
    FakeBrowser *browser(const QString &type) const; // the newest live one of the type
    QList<FakeResolver *> resolvers() const;
    int resolutionsStarted() const { return m_resolutionsStarted; }
    QList<ServiceInstance> resolvedServices() const { return m_resolvedServices; }

    // What a resolution of the name answers when started; unscripted names never answer.
    void setAnswer(const QString &name, const Answer &answer) { m_answers.insert(name, answer); }
    Answer answerFor(const QString &name) const { return m_answers.value(name, Never{}); }

    // Instance names taken on the "network", for publishers' collisions.
    QSet<QString> takenNames;

private:
    friend class FakeBrowser;
    friend class FakeResolver;
    friend class FakePublisher;

    DaemonState m_state = DaemonState::Running;
    QList<QPointer<FakeBrowser>> m_browsers;
    QList<QPointer<FakeResolver>> m_resolvers;
    QList<QPointer<FakePublisher>> m_publishers;
    QHash<QString, Answer> m_answers;
    int m_resolutionsStarted = 0;
    QList<ServiceInstance> m_resolvedServices;
};

} // namespace Platform::DnsSd
