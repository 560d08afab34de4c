#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quendrift::ui {

// What the approval card, the source picker, the sharing card and the registration card ask of the
// coordinator. The GUI calls these on its own thread; the coordinator's side posts each to its queue
// and works the card out again there from the state as it is then: a button that no longer shows, or
// is not enabled, or a request that is no longer the one the user saw, does nothing.
class SharingActions {
public:
    virtual ~SharingActions() = default;

    // A decision button of the approval card, by its id, for the request with this key.
    virtual void decide(const std::string& requestKey, const std::string& buttonID) = 0;
    // The picker: a listed source's id, or none to clear the pick.
    virtual void selectSource(const std::optional<std::string>& sourceID) = 0;
    virtual void refreshSources() = 0;
    // A row of the sharing card, by its panel number.
    virtual void stopAppAudio(std::int64_t panel) = 0;
    virtual void previewBrowserPanel(std::int64_t panel) = 0;
    virtual void setWorkspacePreapproval(std::int64_t panel) = 0;
    virtual void stopPanel(std::int64_t panel) = 0;
    // The registration card.
    virtual void createTicket() = 0;
    virtual void clearTicket() = 0;
    virtual void setPreapproval(const std::string& deviceID, bool enable) = 0;
    virtual void revokeRememberedAudio(const std::string& deviceID) = 0;
    virtual void revokeWorkspacePreapproval(const std::string& preapprovalID) = 0;
};

}  // namespace quendrift::ui
