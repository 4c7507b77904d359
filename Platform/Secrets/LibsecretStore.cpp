// GLib's headers go first: they use "signals" as a field name, which Qt defines as a macro.
#include <libsecret/secret.h>

#include "Platform/Secrets/LibsecretStore.h"

#include "Platform/Async/SerialExecutor.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QThread>

#include <condition_variable>
#include <mutex>

namespace Platform {

namespace {

// Items are matched by their two attributes only: DONT_MATCH_NAME keeps the schema name out
// of every lookup, so items written by any program with the same attributes are found.
const SecretSchema &itemSchema()
{
    static const SecretSchema schema = {
        "com.halvane.GenericPassword",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return schema;
}

struct AttributesDeleter {
    void operator()(GHashTable *table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, AttributesDeleter>;

Attributes attributesOf(const SecretKey &key)
{
    const QByteArray service = key.service.toUtf8();
    const QByteArray account = key.account.toUtf8();
    return Attributes(secret_attributes_build(&itemSchema(), "service", service.constData(),
                                              "account", account.constData(), nullptr));
}

SecretStatus statusOf(const GError *error)
{
    return SecretStatus::failed(QString::fromUtf8(g_quark_to_string(error->domain)), error->code,
                                QString::fromUtf8(error->message));
}

SecretStatus timedOut()
{
    return SecretStatus::failed(QString::fromUtf8(g_quark_to_string(G_IO_ERROR)),
                                G_IO_ERROR_TIMED_OUT,
                                QStringLiteral("The Secret Service did not answer in time"));
}

SecretStatus noSessionBus()
{
    return SecretStatus::failed(QString::fromUtf8(g_quark_to_string(G_IO_ERROR)),
                                G_IO_ERROR_NOT_CONNECTED,
                                QStringLiteral("No D-Bus session bus"));
}

// A failure as each kind of call returns it: when the caller's deadline passed before the worker
// could take its call, or when there is no bus to ask at all.
template <typename Result>
Result failedAs(const SecretStatus &status);
template <>
SecretStatus failedAs<SecretStatus>(const SecretStatus &status)
{
    return status;
}
template <>
SecretLookup failedAs<SecretLookup>(const SecretStatus &status)
{
    return {status, std::nullopt};
}
template <>
SecretAccounts failedAs<SecretAccounts>(const SecretStatus &status)
{
    return {status, {}};
}

// Where a finished call leaves its result. A call given up at its deadline may still finish
// later (GIO lets some calls, such as connecting to the bus, run on to their end on a thread of
// its own); its slot then outlives the wait and frees itself.
struct ResultSlot {
    GAsyncResult *result = nullptr;
    bool abandoned = false;
};

void storeResult(GObject *, GAsyncResult *result, gpointer data)
{
    auto *slot = static_cast<ResultSlot *>(data);
    if (slot->abandoned) {
        delete slot;
        return;
    }
    slot->result = G_ASYNC_RESULT(g_object_ref(result));
}

} // namespace

struct LibsecretStore::Worker {
    Worker(std::chrono::milliseconds timeout, std::chrono::milliseconds promptTimeout,
           std::chrono::milliseconds backgroundTimeout)
        : timeout(timeout)
        , promptTimeout(promptTimeout)
        , backgroundTimeout(backgroundTimeout)
        , executor(QStringLiteral("LibsecretStore.worker"))
        , promptExecutor(QStringLiteral("LibsecretStore.prompt"))
    {
    }

    // One call on the worker: the service, then the operation, under one deadline.
    class Call {
    public:
        Call(GMainContext *context, std::chrono::milliseconds timeout)
            : m_context(context), m_cancellable(g_cancellable_new())
        {
            m_deadline = g_timeout_source_new(guint(timeout.count()));
            g_source_set_callback(
                m_deadline,
                [](gpointer self) -> gboolean {
                    auto *call = static_cast<Call *>(self);
                    call->m_expired = true;
                    g_cancellable_cancel(call->m_cancellable);
                    return G_SOURCE_REMOVE;
                },
                this, nullptr);
            g_source_attach(m_deadline, m_context);
        }
        ~Call()
        {
            g_source_destroy(m_deadline);
            g_source_unref(m_deadline);
            g_object_unref(m_cancellable);
            if (m_service)
                g_object_unref(m_service);
        }
        Call(const Call &) = delete;
        Call &operator=(const Call &) = delete;

        GCancellable *cancellable() const { return m_cancellable; }
        // From any thread: the running D-Bus request ends as cancelled (a prompt is dismissed).
        void cancel() { g_cancellable_cancel(m_cancellable); }

        // Runs an asynchronous call on this thread's context until it finishes or the deadline
        // passes; null in the second case.
        template <typename Start>
        GAsyncResult *await(Start start)
        {
            auto *slot = new ResultSlot;
            start(m_cancellable, &storeResult, slot);
            while (!slot->result && !m_expired)
                g_main_context_iteration(m_context, TRUE);
            GAsyncResult *result = slot->result;
            if (result)
                delete slot;
            else
                slot->abandoned = true;
            return result;
        }

        // A failure from GError; a cancellation of ours is a time-out.
        SecretStatus failure(GError *error) const
        {
            SecretStatus status = m_expired && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)
                ? timedOut()
                : statusOf(error);
            g_error_free(error);
            return status;
        }

        // A Secret Service connection of this call's own, not the process-wide one, and without a
        // session (nothing secret passes): for work on another thread than the shared one's.
        std::optional<SecretStatus> open()
        {
            GAsyncResult *result = await([](GCancellable *c, GAsyncReadyCallback cb, gpointer data) {
                secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, c, cb, data);
            });
            if (!result)
                return timedOut();
            GError *error = nullptr;
            m_service = secret_service_open_finish(result, &error);
            g_object_unref(result);
            if (!m_service)
                return failure(error);
            return std::nullopt;
        }

        // Whether the service has a default collection: none when it has, else the failure
        // (noDefaultCollection when the alias is not set).
        std::optional<SecretStatus> checkDefaultCollection()
        {
            GAsyncResult *result = await([this](GCancellable *c, GAsyncReadyCallback cb, gpointer p) {
                secret_collection_for_alias(m_service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c, cb, p);
            });
            if (!result)
                return timedOut();
            GError *error = nullptr;
            SecretCollection *collection = secret_collection_for_alias_finish(result, &error);
            g_object_unref(result);
            if (error)
                return failure(error);
            if (!collection)
                return SecretStatus::noDefaultCollection();
            g_object_unref(collection);
            return std::nullopt;
        }

        // The Secret Service with an open session, or a failure.
        std::optional<SecretStatus> connect()
        {
            for (;;) {
                GAsyncResult *result = await([](GCancellable *c, GAsyncReadyCallback cb, gpointer data) {
                    secret_service_get(SECRET_SERVICE_OPEN_SESSION, c, cb, data);
                });
                if (!result)
                    return timedOut();
                GError *error = nullptr;
                m_service = secret_service_get_finish(result, &error);
                g_object_unref(result);
                if (m_service)
                    return std::nullopt;
                // GIO shares one connection set-up to the session bus between its callers: when
                // an earlier call gave up at its deadline, this one gets that call's "cancelled".
                // It asks again, under its own deadline.
                if (!m_expired && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                    g_error_free(error);
                    continue;
                }
                return failure(error);
            }
        }

        SecretService *service() const { return m_service; }

    private:
        GMainContext *m_context;
        GCancellable *m_cancellable;
        GSource *m_deadline;
        SecretService *m_service = nullptr;
        bool m_expired = false;
    };

    // Runs fn on the worker and waits for it, until the caller's deadline at most. The deadline
    // counts from the call, so that a call queued behind a slow one ends in time too: dropped
    // unrun when the worker has not taken it by then, else cancelled by its own deadline, which is
    // the same. Only standard primitives are waited on, not a QFuture: the shared store is
    // destroyed at exit, after Qt's global thread pool is gone.
    template <typename F>
    auto run(F &&fn)
    {
        using Result = std::invoke_result_t<F &, Call &>;
        struct Pending {
            std::mutex mutex;
            std::condition_variable changed;
            bool started = false;
            bool dropped = false;
            std::optional<Result> outcome;
        };
        // Known at once, without waiting for the worker, which a busy machine may start late.
        if (!LibsecretStore::sessionBusConfigured())
            return failedAs<Result>(noSessionBus());
        const auto deadline = std::chrono::steady_clock::now() + callerTimeout();
        const auto pending = std::make_shared<Pending>();
        executor.post([this, pending, deadline, &fn] {
            {
                std::lock_guard lock(pending->mutex);
                // A dropped call's caller has returned: fn and what it refers to are gone.
                if (pending->dropped)
                    return;
                pending->started = true;
            }
            pending->changed.notify_all();
            ensureContext();
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            Call call(context, std::max(left, std::chrono::milliseconds(0)));
            Result result = fn(call);
            std::lock_guard lock(pending->mutex);
            pending->outcome = std::move(result);
            pending->changed.notify_all();
        });
        std::unique_lock lock(pending->mutex);
        if (!pending->changed.wait_until(lock, deadline, [&] { return pending->started; })) {
            pending->dropped = true;
            return failedAs<Result>(timedOut());
        }
        pending->changed.wait(lock, [&] { return pending->outcome.has_value(); });
        return std::move(*pending->outcome);
    }

    // A window waits for a call on the application's main thread; any other caller can wait for
    // a slow keyring.
    std::chrono::milliseconds callerTimeout() const
    {
        const QCoreApplication *app = QCoreApplication::instance();
        const bool windowWaits = !app || QThread::currentThread() == app->thread();
        return windowWaits ? timeout : backgroundTimeout;
    }

    // The same on the prompt worker, under the prompt's deadline; a stop requested by the caller,
    // or by the store's destruction, dismisses the prompt.
    template <typename F>
    auto runPrompt(std::stop_token stop, F &&fn)
    {
        using Result = std::invoke_result_t<F &, Call &>;
        if (!LibsecretStore::sessionBusConfigured())
            return failedAs<Result>(noSessionBus());
        std::optional<Result> outcome;
        promptExecutor.post([&] {
            if (!promptContext) {
                promptContext = g_main_context_new();
                g_main_context_push_thread_default(promptContext);
            }
            Call call(promptContext, promptTimeout);
            std::stop_callback onStop(stop, [&call] { call.cancel(); });
            std::stop_callback onShutdown(shutdown.get_token(), [&call] { call.cancel(); });
            outcome = fn(call);
        });
        promptExecutor.waitForIdle();
        return std::move(*outcome);
    }

    void ensureContext()
    {
        if (context)
            return;
        // The worker's own context stays its thread-default for the worker's life, so that
        // libsecret's cached service and its D-Bus proxies always live on this one context.
        context = g_main_context_new();
        g_main_context_push_thread_default(context);
    }

    const std::chrono::milliseconds timeout;
    const std::chrono::milliseconds promptTimeout;
    const std::chrono::milliseconds backgroundTimeout;
    GMainContext *context = nullptr;
    GMainContext *promptContext = nullptr;
    // Requested when the store goes: a prompt still up is dismissed rather than waited for.
    std::stop_source shutdown;
    SerialExecutor executor;
    SerialExecutor promptExecutor;
};

LibsecretStore::LibsecretStore(std::chrono::milliseconds timeout, std::chrono::milliseconds promptTimeout,
                               std::chrono::milliseconds backgroundTimeout)
    : d(std::make_unique<Worker>(timeout, promptTimeout, backgroundTimeout))
{
}

LibsecretStore::~LibsecretStore()
{
    Worker *worker = d.get();
    worker->shutdown.request_stop();
    worker->promptExecutor.post([worker] {
        if (!worker->promptContext)
            return;
        while (g_main_context_iteration(worker->promptContext, FALSE)) {
        }
        g_main_context_pop_thread_default(worker->promptContext);
        g_main_context_unref(worker->promptContext);
        worker->promptContext = nullptr;
    });
    worker->promptExecutor.waitForIdle();
    worker->executor.post([worker] {
        if (!worker->context)
            return;
        secret_service_disconnect();
        // Let the closing of the proxies run before the context goes.
        while (g_main_context_iteration(worker->context, FALSE)) {
        }
        g_main_context_pop_thread_default(worker->context);
        g_main_context_unref(worker->context);
        worker->context = nullptr;
    });
    worker->executor.waitForIdle();
}

bool LibsecretStore::sessionBusConfigured()
{
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    // GLib also finds the user bus of systemd at $XDG_RUNTIME_DIR/bus.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus"));
}

SecretStatus LibsecretStore::update(const SecretKey &key, const QByteArray &data)
{
    return d->run([&](Worker::Call &call) -> SecretStatus {
        if (auto failed = call.connect())
            return *failed;
        Attributes attributes = attributesOf(key);
        GAsyncResult *result = call.await([&](GCancellable *c, GAsyncReadyCallback cb, gpointer p) {
            // Every matching item: a lookup may later answer with any of them, so none may
            // keep an old secret.
            secret_service_search(call.service(), &itemSchema(), attributes.get(),
                                  SECRET_SEARCH_ALL, c, cb, p);
        });
        if (!result)
            return timedOut();
        GError *error = nullptr;
        GList *items = secret_service_search_finish(call.service(), result, &error);
        g_object_unref(result);
        if (error)
            return call.failure(error);
        if (!items)
            return SecretStatus::notFound();

        // Only the secret of each item changes; labels and attributes stay.
        SecretValue *value = secret_value_new(data.constData(), data.size(), "text/plain");
        SecretStatus status = SecretStatus::success();
        for (GList *l = items; l && status.isSuccess(); l = l->next) {
            SecretItem *item = SECRET_ITEM(l->data);
            result = call.await([&](GCancellable *c, GAsyncReadyCallback cb, gpointer p) {
                secret_item_set_secret(item, value, c, cb, p);
            });
            if (!result) {
                status = timedOut();
                break;
            }
            const gboolean ok = secret_item_set_secret_finish(item, result, &error);
            g_object_unref(result);
            if (!ok)
                status = call.failure(error);
        }
        secret_value_unref(value);
        g_list_free_full(items, g_object_unref);
        return status;
    });
}

SecretStatus LibsecretStore::add(const SecretKey &key, const QByteArray &data)
{
    return d->run([&](Worker::Call &call) -> SecretStatus {
        if (auto failed = call.connect())
            return *failed;
        // Without a default collection, libsecret's store would ask for one itself, with a prompt
        // this call's short deadline would cut off: that is createDefaultCollection's work.
        if (auto missing = call.checkDefaultCollection())
            return *missing;
        Attributes attributes = attributesOf(key);
        // The Secret Service wants a label; the account text names the item well enough.
        const QByteArray label = key.account.toUtf8();
        SecretValue *value = secret_value_new(data.constData(), data.size(), "text/plain");
        GAsyncResult *result = call.await([&](GCancellable *c, GAsyncReadyCallback cb, gpointer p) {
            // No schema here: with one, libsecret would add an "xdg:schema" attribute, and the
            // item is to carry its two attributes and nothing else.
            secret_service_store(call.service(), nullptr, attributes.get(),
                                 SECRET_COLLECTION_DEFAULT, label.constData(), value, c, cb, p);
        });
        if (!result) {
            secret_value_unref(value);
            return timedOut();
        }
        GError *error = nullptr;
        const gboolean ok = secret_service_store_finish(call.service(), result, &error);
        g_object_unref(result);
        secret_value_unref(value);
        if (!ok)
            return call.failure(error);
        return SecretStatus::success();
    });
}

SecretLookup LibsecretStore::copy(const SecretKey &key)
{
    return d->run([&](Worker::Call &call) -> SecretLookup {
        if (auto failed = call.connect())
            return {*failed, std::nullopt};
        Attributes attributes = attributesOf(key);
        GAsyncResult *result = call.await([&](GCancellable *c, GAsyncReadyCallback cb, gpointer p) {
            secret_service_lookup(call.service(), &itemSchema(), attributes.get(), c, cb, p);
        });
        if (!result)
            return {timedOut(), std::nullopt};
        GError *error = nullptr;
        SecretValue *value = secret_service_lookup_finish(call.service(), result, &error);
        g_object_unref(result);
        if (error)
            return {call.failure(error), std::nullopt};
        if (!value)
            return {SecretStatus::notFound(), std::nullopt};
        gsize length = 0;
        const gchar *bytes = secret_value_get(value, &length);
        QByteArray data(bytes, qsizetype(length));
        secret_value_unref(value);
        return {SecretStatus::success(), data};
    });
}

SecretStatus LibsecretStore::remove(const SecretKey &key)
{
    return d->run([&](Worker::Call &call) -> SecretStatus {
        if (auto failed = call.connect())
            return *failed;
        Attributes attributes = attributesOf(key);
        GAsyncResult *result = call.await([&](GCancellable *c, GAsyncReadyCallback cb, gpointer p) {
            secret_service_clear(call.service(), &itemSchema(), attributes.get(), c, cb, p);
        });
        if (!result)
            return timedOut();
        GError *error = nullptr;
        const gboolean removed = secret_service_clear_finish(call.service(), result, &error);
        g_object_unref(result);
        if (error)
            return call.failure(error);
        return removed ? SecretStatus::success() : SecretStatus::notFound();
    });
}

SecretAccounts LibsecretStore::accounts(const QString &service)
{
    return d->run([&](Worker::Call &call) -> SecretAccounts {
        if (auto failed = call.connect())
            return {*failed, {}};
        const QByteArray serviceText = service.toUtf8();
        Attributes attributes(secret_attributes_build(&itemSchema(), "service", serviceText.constData(), nullptr));
        GAsyncResult *result = call.await([&](GCancellable *c, GAsyncReadyCallback cb, gpointer p) {
            // Neither unlocked nor loaded: the attributes are all that is read.
            secret_service_search(call.service(), &itemSchema(), attributes.get(), SECRET_SEARCH_ALL, c, cb, p);
        });
        if (!result)
            return {timedOut(), {}};
        GError *error = nullptr;
        GList *items = secret_service_search_finish(call.service(), result, &error);
        g_object_unref(result);
        if (error)
            return {call.failure(error), {}};
        SecretAccounts found;
        for (GList *l = items; l; l = l->next) {
            GHashTable *itemAttributes = secret_item_get_attributes(SECRET_ITEM(l->data));
            if (!itemAttributes)
                continue;
            if (const auto *account = static_cast<const char *>(g_hash_table_lookup(itemAttributes, "account")))
                found.accounts.insert(QString::fromUtf8(account));
            g_hash_table_unref(itemAttributes);
        }
        g_list_free_full(items, g_object_unref);
        return found;
    });
}

SecretStatus LibsecretStore::createDefaultCollection(std::stop_token stop)
{
    return d->runPrompt(stop, [&](Worker::Call &call) -> SecretStatus {
        if (auto failed = call.open())
            return *failed;
        // Made meanwhile (by the user, or another program): nothing to ask.
        std::optional<SecretStatus> missing = call.checkDefaultCollection();
        if (!missing)
            return SecretStatus::success();
        if (!missing->is(SecretStatus::NoDefaultCollection))
            return *missing;
        // The service asks the user through the desktop's prompt (a new keyring's password).
        GAsyncResult *result = call.await([&](GCancellable *c, GAsyncReadyCallback cb, gpointer p) {
            secret_collection_create(call.service(), "Default keyring", SECRET_COLLECTION_DEFAULT,
                                     SECRET_COLLECTION_CREATE_NONE, c, cb, p);
        });
        if (!result)
            return timedOut();
        GError *error = nullptr;
        SecretCollection *collection = secret_collection_create_finish(result, &error);
        g_object_unref(result);
        // A dismissed prompt gives the path "/", which libsecret then fails to find.
        if (!collection && (!error || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD))) {
            if (error)
                g_error_free(error);
            return SecretStatus::promptDismissed();
        }
        if (error)
            return call.failure(error);
        g_object_unref(collection);
        return SecretStatus::success();
    });
}

} // namespace Platform
