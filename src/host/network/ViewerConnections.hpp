#pragma once

#include "core/Uuid.hpp"
#include "transport/SessionPeer.hpp"

#include <cstddef>
#include <map>
#include <memory>

namespace quendrift {

// The connection table: every viewer connection the LAN listener admitted, by id, from its admission
// until it closes. Admission counts them; nothing else is kept here. Main queue only.
class ViewerConnections {
public:
    using Table = std::map<Uuid, std::shared_ptr<SessionPeer>>;

    void add(std::shared_ptr<SessionPeer> peer) {
        auto id = peer->id();
        peers_[id] = std::move(peer);
    }
    void remove(const Uuid& id) { peers_.erase(id); }

    std::size_t size() const { return peers_.size(); }
    bool empty() const { return peers_.empty(); }
    const Table& all() const { return peers_; }

private:
    Table peers_;
};

}  // namespace quendrift
