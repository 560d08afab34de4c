#include "platform/net/AvahiAdvertiser.hpp"

#include "platform/Log.hpp"
#include "platform/Owned.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

#include <atomic>
#include <memory>
#include <optional>

namespace quendrift::platform {

// The poll thread, the client and the entry group. Everything but the constructor and the destructor
// runs on Avahi's thread or under its lock.
class AvahiAdvertiser::Session {
public:
    // nullptr (after logging why) when Avahi cannot be reached at all.
    static std::unique_ptr<Session> open() {
        std::unique_ptr<Session> session(new Session);
        session->poll_.reset(avahi_threaded_poll_new());
        if (!session->poll_) {
            session->log_.error("cannot advertise on the local network: no Avahi event loop");
            return nullptr;
        }
        int error = 0;
        // The callback may run inside avahi_client_new, before the client pointer is returned.
        session->client_ = avahi_client_new(avahi_threaded_poll_get(session->poll_.get()), AVAHI_CLIENT_NO_FAIL,
                                            &Session::clientChanged, session.get(), &error);
        session->ownedClient_.reset(session->client_);
        if (!session->client_) {
            session->log_.error("cannot advertise on the local network: ", avahi_strerror(error));
            return nullptr;
        }
        if (avahi_threaded_poll_start(session->poll_.get()) < 0) {
            session->log_.error("cannot advertise on the local network: the Avahi thread did not start");
            return nullptr;
        }
        return session;
    }

    // The thread stops first; then the members go in reverse order: the entry group, the client, the poll.
    ~Session() {
        if (poll_) avahi_threaded_poll_stop(poll_.get());
    }

    bool failed() const { return failed_; }

    // Sets what should be advertised (nullopt: nothing) and applies it.
    void want(std::optional<std::pair<ServiceRecord, std::uint16_t>> wanted) {
        avahi_threaded_poll_lock(poll_.get());
        wanted_ = std::move(wanted);
        apply();
        avahi_threaded_poll_unlock(poll_.get());
    }

private:
    Session() = default;

    static void clientChanged(AvahiClient* client, AvahiClientState state, void* context) {
        auto* self = static_cast<Session*>(context);
        self->client_ = client;
        switch (state) {
            case AVAHI_CLIENT_S_RUNNING:
                self->waiting_ = false;
                self->apply();
                break;
            case AVAHI_CLIENT_S_COLLISION:
            case AVAHI_CLIENT_S_REGISTERING:
                // The host name is being settled; the service goes up again once the client runs.
                if (self->group_) avahi_entry_group_reset(self->group_.get());
                break;
            case AVAHI_CLIENT_CONNECTING:
                self->group_.reset();
                if (!self->waiting_)
                    self->log_.error("cannot advertise on the local network: the Avahi daemon is not running; "
                                     "advertising starts when it does");
                self->waiting_ = true;
                break;
            case AVAHI_CLIENT_FAILURE:
                self->log_.error("advertising on the local network stopped: ", avahi_strerror(avahi_client_errno(client)));
                self->failed_ = true;
                break;
        }
    }

    static void groupChanged(AvahiEntryGroup*, AvahiEntryGroupState state, void* context) {
        auto* self = static_cast<Session*>(context);
        std::string name = self->wanted_ ? self->wanted_->first.name : std::string();
        switch (state) {
            case AVAHI_ENTRY_GROUP_ESTABLISHED: self->log_.info("advertised as ", name, " on the local network"); break;
            case AVAHI_ENTRY_GROUP_COLLISION:
                self->log_.error("cannot advertise as ", name, ": the name is taken on the local network");
                break;
            case AVAHI_ENTRY_GROUP_FAILURE:
                self->log_.error("advertising as ", name, " failed: ",
                                 avahi_strerror(avahi_client_errno(self->client_)));
                break;
            default: break;
        }
    }

    void apply() {
        if (!client_ || avahi_client_get_state(client_) != AVAHI_CLIENT_S_RUNNING) return;
        if (group_) avahi_entry_group_reset(group_.get());
        if (!wanted_) return;
        if (!group_) group_.reset(avahi_entry_group_new(client_, &Session::groupChanged, this));
        if (!group_) {
            log_.error("cannot advertise on the local network: ", avahi_strerror(avahi_client_errno(client_)));
            return;
        }
        const auto& [record, port] = *wanted_;
        int result = avahi_entry_group_add_service(group_.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                   record.name.c_str(), record.type.c_str(), record.domain.c_str(),
                                                   nullptr, port, nullptr);  // no TXT record
        if (result >= 0) result = avahi_entry_group_commit(group_.get());
        if (result < 0) log_.error("cannot advertise as ", record.name, ": ", avahi_strerror(result));
    }

    // Declared in the order of making: destroyed the other way round.
    Owned<AvahiThreadedPoll, avahi_threaded_poll_free> poll_;
    Owned<AvahiClient, avahi_client_free> ownedClient_;
    Owned<AvahiEntryGroup, avahi_entry_group_free> group_;
    // The client as its callbacks see it: set by the first callback, which may run inside
    // avahi_client_new before the owner above holds it.
    AvahiClient* client_ = nullptr;
    std::optional<std::pair<ServiceRecord, std::uint16_t>> wanted_;
    bool waiting_ = false;
    std::atomic<bool> failed_ = false;  // set on Avahi's thread, read by publish()
    Log log_{"lan-discovery"};
};

AvahiAdvertiser::AvahiAdvertiser() = default;
AvahiAdvertiser::~AvahiAdvertiser() = default;

void AvahiAdvertiser::publish(const ServiceRecord& record, std::uint16_t port) {
    if (session_ && session_->failed()) session_.reset();
    if (!session_) session_ = Session::open();
    if (session_) session_->want(std::pair(record, port));
}

void AvahiAdvertiser::withdraw() {
    if (session_) session_->want(std::nullopt);
}

}  // namespace quendrift::platform
