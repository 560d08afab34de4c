/*
 * Runs Chromium as a child process and drives it with DevTools messages over a pair of pipes.
 * `start` launches it and proves it answers, `open` makes a page, and the page methods pass that
 * page's session or target id to `command`. Everything sent goes through `command`, which blocks
 * until the reply with its own id arrives, so calls run one after another. The destructor asks the
 * browser to close, then kills what remains of its process group.
 */
#include "support/HeadlessChromium.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace quendrift::testing {

namespace {

// Nothing the browser would fetch or report on its own: no updates, sync, metrics, crash reports, safe
// browsing, translation or media-router discovery. Host candidates carry literal addresses (no .local
// names), as a viewer that is allowed its local addresses shows them.
const std::vector<std::string> browserSwitches = {
    "--headless",
    "--no-sandbox",  // the tests run as root
    "--remote-debugging-pipe",
    "--disable-gpu",
    "--no-first-run",
    "--no-default-browser-check",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-default-apps",
    "--disable-extensions",
    "--disable-sync",
    "--disable-breakpad",
    "--disable-domain-reliability",
    "--disable-client-side-phishing-detection",
    "--metrics-recording-only",
    "--no-pings",
    "--password-store=basic",
    "--use-mock-keychain",
    "--mute-audio",
    "--autoplay-policy=no-user-gesture-required",
    "--disable-features=WebRtcHideLocalIpsWithMdns,Translate,OptimizationHints,MediaRouter,"
    "DialMediaRouteProvider,AutofillServerCommunication,CertificateTransparencyComponentUpdater",
};

}  // namespace

// Returns null with the reason in `why` when the browser is not installed, cannot be forked or
// does not answer; a failed pipe throws instead.
std::unique_ptr<HeadlessChromium> HeadlessChromium::start(const std::vector<std::string>& prefix,
                                                          const std::filesystem::path& folder, std::string& why) {
    if (access(executable, X_OK) != 0) {
        why = "headless Chromium (Debian package chromium) is not installed";
        return nullptr;
    }
    std::filesystem::create_directories(folder / "profile");
    // `prefix` is a command that runs the browser, so its words come first. `execve` does not
    // search PATH, so the first word has to be a path to the program.
    std::vector<std::string> argv = prefix;
    argv.push_back(executable);
    argv.insert(argv.end(), browserSwitches.begin(), browserSwitches.end());
    argv.push_back("--user-data-dir=" + (folder / "profile").string());
    argv.push_back("about:blank");
    // This replaces the test's own environment, and puts home, settings and cache under `folder`.
    std::vector<std::string> environment = {"HOME=" + folder.string(), "PATH=/usr/bin:/bin",
                                            "XDG_CONFIG_HOME=" + (folder / "config").string(),
                                            "XDG_CACHE_HOME=" + (folder / "cache").string()};

    std::unique_ptr<HeadlessChromium> browser(new HeadlessChromium());
    browser->logFile_ = folder / "chromium.log";
    int commands[2], replies[2];
    if (pipe2(commands, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    platform::FileDescriptor commandsIn(commands[0]), commandsOut(commands[1]);
    if (pipe2(replies, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    platform::FileDescriptor repliesIn(replies[0]), repliesOut(replies[1]);
    // A closed browser must not end the test with SIGPIPE; a failed write says it instead.
    signal(SIGPIPE, SIG_IGN);

    // The pointer arrays are built before the fork because the child may not allocate memory. They
    // point into `argv` and `environment`, which must stay unchanged until then.
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string logPath = browser->logFile_.string();
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec. Its own process group, so that its helpers end with
        // it; it dies with the test, even when the test crashes.
        setpgid(0, 0);
        // The kernel sends this signal when the thread that forked ends, so that thread has to
        // outlive the browser's use.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Chromium reads commands on 3 and writes replies on 4. The pipe ends may already have
        // those numbers: if `replies[1]` were 3, the first `dup2` would overwrite it, and a `dup2`
        // onto the same number would leave close-on-exec set. Copies from 10 up avoid both.
        int in = fcntl(commands[0], F_DUPFD, 10);
        int out = fcntl(replies[1], F_DUPFD, 10);
        if (in < 0 || out < 0 || dup2(in, 3) != 3 || dup2(out, 4) != 4) _exit(127);
        int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int null = ::open("/dev/null", O_RDONLY);
        if (log < 0 || null < 0) _exit(127);
        dup2(null, 0);
        dup2(log, 1);
        dup2(log, 2);
        execve(args[0], args.data(), envp.data());
        // Ending here closes the child's pipe ends, so the first command fails at once instead of
        // waiting out its 20 seconds.
        _exit(127);
    }
    // The browser's ends close now (its exit then ends our reads); ours stay with the browser.
    commandsIn.reset();
    repliesOut.reset();
    browser->commands_ = std::move(commandsOut);
    browser->replies_ = std::move(repliesIn);
    if (pid < 0) {
        why = "cannot start Chromium";
        return nullptr;
    }
    browser->pid_ = pid;
    try {
        // The command waits in the pipe until the browser has started, so this also serves as the
        // wait for readiness.
        browser->command("Browser.getVersion", Json::object(), "", 20);
    } catch (const std::exception& error) {
        why = std::string("Chromium does not answer on its DevTools pipe: ") + error.what() + "\n" + browser->log();
        return nullptr;
    }
    return browser;
}

HeadlessChromium::~HeadlessChromium() {
    if (pid_ > 0) {
        try {
            command("Browser.close", Json::object(), "", 5);
        } catch (const std::exception&) {
        }
        // `waitpid` gives 0 while the browser still runs. The negative pid below addresses the
        // group the child made with `setpgid`, and the last `waitpid` collects a browser that
        // outlasted the deadline.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
            usleep(20000);
        // Whatever is left of the browser and its helpers.
        kill(-pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
}

// An empty `session` addresses the browser itself, otherwise a page. Throws on an error reply, a
// closed pipe or no reply within `seconds`.
HeadlessChromium::Json HeadlessChromium::command(const std::string& method, Json parameters,
                                                 const std::string& session, double seconds) {
    const long id = ++nextId_;
    Json message = {{"id", id}, {"method", method}, {"params", std::move(parameters)}};
    if (!session.empty()) message["sessionId"] = session;
    std::string text = message.dump();
    // A zero byte ends each message. JSON text escapes control characters, so none can occur
    // inside one.
    text.push_back('\0');
    for (std::size_t written = 0; written < text.size();) {
        ssize_t n = ::write(commands_.get(), text.data() + written, text.size() - written);
        if (n <= 0) throw std::runtime_error("the browser is gone (" + method + ")");
        written += std::size_t(n);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        // One read may bring several messages or part of one; an unfinished tail stays in
        // `pending_` for the next read. If command 3 timed out, its late reply is skipped here
        // while command 4 waits.
        for (auto end = pending_.find('\0'); end != std::string::npos; end = pending_.find('\0')) {
            Json reply = Json::parse(pending_.substr(0, end), nullptr, false);
            pending_.erase(0, end + 1);
            // Events carry no id; nothing here waits for one.
            if (!reply.is_object() || !reply.contains("id") || reply["id"] != id) continue;
            if (reply.contains("error")) throw std::runtime_error(method + ": " + reply["error"].dump());
            return reply.value("result", Json::object());
        }
        // The limit covers the whole wait, however many events arrive. Less than a millisecond
        // left rounds to 0 and counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error(method + " got no answer in time");
        pollfd fd{replies_.get(), POLLIN, 0};
        if (poll(&fd, 1, int(left.count())) <= 0) continue;
        char buffer[65536];
        ssize_t n = ::read(replies_.get(), buffer, sizeof buffer);
        // A read of 0 bytes means the writing end is closed.
        if (n <= 0) throw std::runtime_error("the browser is gone (" + method + ")");
        pending_.append(buffer, std::size_t(n));
    }
}

HeadlessChromium::Page HeadlessChromium::open() {
    Page page;
    page.target = command("Target.createTarget", {{"url", "about:blank"}}, "", 20).at("targetId");
    // With `flatten`, the page's messages share this pipe and are told apart by their session id.
    page.session = command("Target.attachToTarget", {{"targetId", page.target}, {"flatten", true}}, "", 20).at("sessionId");
    return page;
}

void HeadlessChromium::navigate(const Page& page, const std::string& url) {
    // The reply does not wait for loading to finish; a caller that needs the content checks for it
    // with `evaluate`.
    command("Page.navigate", {{"url", url}}, page.session, 20);
}

void HeadlessChromium::acceptAnyCertificate(const Page& page) {
    command("Security.setIgnoreCertificateErrors", {{"ignore", true}}, page.session, 20);
}

HeadlessChromium::Json HeadlessChromium::evaluate(const Page& page, const std::string& expression, double seconds) {
    // A promise is awaited, so `guest.join("A")` yields its true or false. A result without a
    // value, such as undefined, comes back as null.
    Json result = command("Runtime.evaluate",
                          {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}},
                          page.session, seconds);
    if (result.contains("exceptionDetails")) {
        const Json& details = result["exceptionDetails"];
        // A thrown Error has a description; a thrown plain string has none, so the whole details
        // are reported.
        std::string text = details.contains("exception") ? details["exception"].value("description", "")
                                                         : details.value("text", "");
        throw std::runtime_error("the page failed: " + (text.empty() ? details.dump() : text));
    }
    return result.value("result", Json::object()).value("value", Json());
}

void HeadlessChromium::click(const Page& page, double x, double y) {
    // The pointer moves there first with no button; the press and release then make one click.
    for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"})
        command("Input.dispatchMouseEvent",
                {{"type", type}, {"x", x}, {"y", y}, {"button", std::string(type) == "mouseMoved" ? "none" : "left"},
                 {"clickCount", std::string(type) == "mouseMoved" ? 0 : 1}},
                page.session, 20);
}

void HeadlessChromium::type(const Page& page, const std::string& text) {
    // The text goes to the focused element in one piece, without key events.
    command("Input.insertText", {{"text", text}}, page.session, 20);
}

void HeadlessChromium::close(const Page& page) {
    command("Target.closeTarget", {{"targetId", page.target}}, "", 20);
}

std::string HeadlessChromium::log() const {
    std::ifstream in(logFile_);
    // A log that cannot be opened gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Quotes the text for use inside an expression: a"b becomes "a\"b". Text that is not valid UTF-8
// throws.
std::string javascriptString(const std::string& text) {
    // A JSON string is a JavaScript string literal.
    return nlohmann::json(text).dump();
}

}  // namespace quendrift::testing
