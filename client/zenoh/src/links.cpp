/*
 * Finds the IPv4 links that zenoh can scout on and keeps the latest reading in a view that a
 * polling thread refreshes. Readings pass through note_links, which replaces the view under the
 * mutex when they differ, and callers get a copy of it. A reading also goes to scout_on_links,
 * which writes its addresses into a zenoh configuration before a session opens.
 */
#include "kova/client/zenoh/links.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "kova/client/log.hpp"
#include "kova/rt/process.hpp"
#include "kova/rt/threads.hpp"

namespace kova::client {

namespace {

constexpr std::string_view kLinkLog = "kova_client::zenoh::session";

struct LinkWatch {
    mutable std::mutex mu;
    LinkView view;
    bool started = false;
};

LinkWatch& link_watch() {
    // Leaked: the watch thread reads it until the process ends. A forked child watches anew.
    static auto* cell = new rt::PerProcess<LinkWatch>();
    return cell->get([] { return new LinkWatch(); });
}

std::string links_text(const ScoutingLinks& links) {
    std::string out;
    for (const auto& l : links) out += (out.empty() ? "" : ", ") + l.interface + " " + l.address;
    return out.empty() ? "none" : out;
}

// The first reading makes the view known and counts as a change, but is not logged since there is
// nothing to compare it with. An equal reading returns early, so the count moves only when the
// links differ.
void note_links(LinkWatch& w, const ScoutingLinks& links) {
    std::lock_guard l(w.mu);
    if (w.view.known && links == w.view.links) return;
    if (w.view.known) {
        log(LogLevel::Info, kLinkLog, "Network links changed: {} (were {})", links_text(links), links_text(w.view.links));
    }
    w.view.links = links;
    w.view.known = true;
    ++w.view.changes;
}

void watch_links(LinkWatch* w) {
    for (;;) {
        note_links(*w, read_scouting_links());
        std::this_thread::sleep_for(std::chrono::milliseconds(kLinkPollMs));
    }
}

}  // namespace

ScoutingLinks read_and_note_scouting_links() {
    auto links = read_scouting_links();
    // Noted before the watch is started, so the view holds this reading even when no thread can be
    // had.
    note_links(link_watch(), links);
    (void)current_scouting_links();  // the watch runs from the first read on
    return links;
}

ScoutingLinks read_scouting_links() {
    ScoutingLinks out;
    ifaddrs* list = nullptr;
    // A failed read looks the same to callers as a machine without usable links: an empty list.
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
        const unsigned f = i->ifa_flags;
        if (!(f & IFF_UP) || !(f & IFF_RUNNING) || !(f & IFF_MULTICAST) || (f & IFF_LOOPBACK)) continue;
        // The index makes an interface that was removed and created again under its old name count
        // as a different link, even with the same address.
        const std::string name = std::string(i->ifa_name) + "#" + std::to_string(::if_nametoindex(i->ifa_name));
        // One address per interface, the first, as zenoh takes it.
        if (std::ranges::any_of(out, [&](const ScoutingLink& l) { return l.interface == name; })) continue;
        char buf[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
        out.push_back({name, buf});
    }
    ::freeifaddrs(list);
    // Readings are compared as whole lists, so a mere change in the system's order must not look
    // like a change of links.
    std::ranges::sort(out);
    return out;
}

LinkView current_scouting_links() {
    auto& w = link_watch();
    // Held while the thread starts: its first note_links waits for this lock, so the very first
    // call may return a view that is not yet known. A failed start leaves started false, and the
    // next call tries again.
    std::lock_guard l(w.mu);
    if (!w.started) {
        // Without a thread the view stays unknown: sessions then keep what they were opened with.
        w.started = rt::start_detached([p = &w] { watch_links(p); });
    }
    return w.view;
}

zenoh::Result<bool> scout_on_links(zenoh::Config& config, const ScoutingLinks& links) {
    auto enabled = config.get_json("scouting/multicast/enabled");
    if (enabled && *enabled == "false") return false;
    if (links.empty()) return true;
    auto iface = config.get_json("scouting/multicast/interface");
    if (iface && *iface != "\"auto\"" && *iface != "null") return true;  // the caller's own choice
    std::string list;
    for (const auto& l : links) list += (list.empty() ? "" : ",") + l.address;
    if (auto r = config.insert_json5("scouting/multicast/interface", "\"" + list + "\""); !r) return std::unexpected(r.error());
    return true;
}

}  // namespace kova::client
