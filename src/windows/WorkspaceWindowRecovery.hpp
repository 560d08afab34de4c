#pragma once

#include "platform/Geometry.hpp"
#include "windows/limits.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quendrift::windows {

// The window memory: the user marks application windows, and after the agent added displays the ones
// the system carried to another display are put back. Here are its value types and the rules that
// decide, for one remembered window, whether it is still in place, whether it was displaced and can be
// put back, and how it is put back and verified. Every comparison is exact: a window that moved by a
// fraction of a point, or a display whose refresh rate or rotation changed, is no longer the same.
class WorkspaceWindowRecovery {
public:
    struct PlanSummary {
        std::int64_t recoverable = 0;  // windows that can be moved back
        std::int64_t unchanged = 0;    // windows still in place
        std::int64_t skipped = 0;      // windows that can no longer be handled
        bool operator==(const PlanSummary&) const = default;
    };

    struct ResultSummary {
        std::int64_t restored = 0;  // windows moved back and verified
        std::int64_t unchanged = 0;
        std::int64_t skipped = 0;
        bool operator==(const ResultSummary&) const = default;
    };

    // What the window memory shows.
    class Status {
    public:
        enum class Kind {
            idle,         // nothing is marked
            marked,       // windows are marked, or marks are prepared
            available,    // displays were added and a plan waits for the user
            restored,     // a restoration ended, or there was nothing to move
            unavailable,  // marking failed; the text is shown as it stands
        };
        static Status idle() { return Status(Kind::idle); }
        static Status marked() { return Status(Kind::marked); }
        static Status available(PlanSummary plan) {
            Status s(Kind::available);
            s.plan_ = plan;
            return s;
        }
        static Status restored(ResultSummary result) {
            Status s(Kind::restored);
            s.result_ = result;
            return s;
        }
        static Status unavailable(std::string text) {
            Status s(Kind::unavailable);
            s.text_ = std::move(text);
            return s;
        }

        Kind kind() const { return kind_; }
        const PlanSummary& plan() const { return plan_; }        // available
        const ResultSummary& result() const { return result_; }  // restored
        const std::string& text() const { return text_; }        // unavailable
        bool operator==(const Status&) const = default;

    private:
        explicit Status(Kind kind) : kind_(kind) {}
        Kind kind_;
        PlanSummary plan_;
        ResultSummary result_;
        std::string text_;
    };

    class Move;

    // One display as it was read.
    struct Screen {
        std::uint32_t id = 0;   // display id
        std::string identity;   // the display's UUID text
        Rect bounds;            // global points
        std::int32_t modeID = 0;
        std::int64_t pixelWidth = 0, pixelHeight = 0;
        double refreshRate = 0;
        double rotation = 0;  // degrees

        bool operator==(const Screen& other) const;
    };

    // One application window as it was read, on the one display that contains its whole frame.
    struct Window {
        std::uint32_t id = 0;     // the window server's number
        std::int32_t owner = 0;   // owning process
        Rect bounds;              // global points
        Screen screen;

        bool operator==(const Window& other) const;

    private:
        friend class Move;
        // A real window lying wholly inside its display without exactly covering it.
        bool fitsScreen() const;
    };

    // A window that the system carried to another display: the same window, of the same size, at the
    // same place relative to the new display's top-left corner as it had on its own.
    class Move {
    public:
        // A move from `original` (as marked) to `displaced` (as found), or nothing when the pair is not one.
        static std::optional<Move> make(const Window& original, const Window& displaced);

        const Window& original() const { return original_; }
        const Window& displaced() const { return displaced_; }

        // One attempt to put the window back: the display it was marked on must still be exactly as it
        // was (asked before and after the window is read), the window must still be where it was found,
        // and then `write` moves its top-left corner back and its answer is the result.
        bool request(const std::function<std::optional<Window>()>& read,
                     const std::function<std::optional<Screen>()>& destination,
                     const std::function<bool(Point)>& write) const;

        // True when the window is exactly as it was marked.
        bool verifies(const std::optional<Window>& window) const;

    private:
        Move(Window original, Window displaced) : original_(std::move(original)), displaced_(std::move(displaced)) {}
        Window original_;
        Window displaced_;
    };

    // One remembered window with the operations that read and move it in the live system. The
    // operations block (they ask the window's application) and run on the recovery worker's queue.
    struct Target {
        using Sleeper = std::function<void(double seconds)>;

        Window original;
        std::function<std::optional<Window>()> read;          // the window now
        std::function<std::optional<Screen>()> destination;   // the display `original` was on, now
        std::function<bool()> canSetPosition;
        std::function<bool(Point, const std::function<bool()>& whileCurrent)> setPosition;

        // Where a marked window stands after displays were added.
        struct Finding {
            enum class Kind { skipped, unchanged, recoverable };
            Kind kind = Kind::skipped;
            std::optional<Move> move;  // recoverable
        };
        // Skipped when its display changed or went, or the window cannot be read or was not carried off
        // whole; unchanged when it is exactly as marked; recoverable when it is a move.
        Finding classify() const;

        // Whether a mark still holds just before displays are added: the window is exactly as marked.
        bool isInPlace() const;

        // Puts the window back along `move` and reads it back (at most three times, pausing between
        // reads with `sleep`) until it is exactly as marked. Stops without writing or waiting further
        // once `whileCurrent` says the job is no longer wanted.
        bool restore(const Move& move, const std::function<bool()>& whileCurrent,
                     const Sleeper& sleep = sleepOnThisThread) const;

        static void sleepOnThisThread(double seconds);
    };
};

}  // namespace quendrift::windows
