// Built into the client library: it needs the capability builder and the device handle.
#include "kova/client/zenoh/connect.hpp"

#include <charconv>
#include <cstdlib>
#include <thread>

#include "kova/client/log.hpp"
#include "kova/client/manager.hpp"
#include "kova/client/zenoh/keys.hpp"
#include "kova/client/zenoh/query.hpp"
#include "kova/rt/cores.hpp"
#include "kova/rt/threads.hpp"

namespace kova::client {

namespace {

constexpr std::string_view kConnectLog = "kova_client::manager";

ClientError protocol(std::string text) { return ClientError::protocol(std::move(text)); }

// Returns the error already wrapped in std::unexpected, so the coroutines below can co_return it
// as it is, and zenoh_proxy_summary_query can still set a field through error() first.
std::unexpected<ZenohProxyError> query_error(std::string text) {
    return std::unexpected(ZenohProxyError{ZenohProxyError::Kind::Query, std::move(text)});
}

// Leading slashes must go so that a node listed as "/arm" and a resource "//arm/pos" meet under
// the same first segment, "arm". A path of slashes alone gives an empty string.
std::string strip_slashes(std::string_view p) {
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    return std::string(p);
}

// Each page kind read the same way: query, decode by flag, index check.
template <class Page, class JsonDecode, class PostcardDecode, class Take>
std::expected<void, ClientError> read_pages(rt::Runtime& runtime, const ZenohProxy& proxy, std::string_view kind,
                                            std::uint8_t flag, JsonDecode json_decode, PostcardDecode postcard_decode,
                                            Take take) {
    // The index and the page count are both 8 bits wide. The count is read anew from each page, so
    // the page just received decides whether another one is asked for.
    std::uint8_t i = 0;
    for (;;) {
        auto payload = runtime.block_on(zenoh_proxy_query(proxy, std::string(kind), i));
        // There are two layers to unwrap: the outer one tells whether the runtime ran the task,
        // the inner one whether the query brought a page. Only when the outer one holds may the
        // inner error be read.
        if (!payload || !*payload) {
            const std::string why = payload ? (*payload).error().to_string() : "runtime refused the query";
            return std::unexpected(protocol(format("Failed to get Zenoh capability {} page {}: {}", kind, i, why)));
        }
        const zenoh::Bytes& bytes = **payload;
        std::uint8_t current = 0, total = 0;
        // The flag comes from the summary and picks the decoder: 1 is JSON, 2 is postcard. It is
        // looked at after the fetch, so another value is reported once page 0 has arrived.
        if (flag == 1) {
            auto page = json_decode(bytes);
            if (!page) {
                return std::unexpected(protocol(
                    format("Failed to parse Zenoh capability {} page {}: {}", kind, i, page.error().to_string())));
            }
            current = page->current_index;
            total = page->total_count;
            // The check comes before take, so a page with the wrong index adds nothing. Pages
            // taken earlier stay in the caller's vectors, and the caller must drop them when an
            // error comes back.
            if (auto ok = check_page_index(kind, i, current); !ok) return ok;
            take(*page);
        } else if (flag == 2) {
            auto page = postcard_decode(bytes);
            if (!page) {
                return std::unexpected(protocol(
                    format("Failed to parse Zenoh capability {} page {} as postcard: invalid page", kind, i)));
            }
            // Postcard pages keep their index and count in a nested page member, JSON pages at the
            // top level. Since the two decoders return different types, take has to accept both.
            current = page->page.current_index;
            total = page->page.total_count;
            if (auto ok = check_page_index(kind, i, current); !ok) return ok;
            take(*page);
        } else {
            return std::unexpected(protocol(format("Unsupported Zenoh capability {} page encoding {}", kind, flag)));
        }
        // Stopping at 255 keeps the 8-bit index from wrapping round to 0 and reading the list
        // again. With a total of 3, pages 0, 1 and 2 are read and next = 3 ends the loop; a total
        // of 0 ends it after the first page.
        const std::uint8_t next = i == 255 ? 255 : static_cast<std::uint8_t>(i + 1);
        if (total == 0 || next >= total || next == i) return {};
        i = next;
    }
}

// Joins the summary pages into one response. The identity fields come together from a single page,
// the first with a flag, serial number, firmware version or uptime, and from the first page if
// none has them; a device_id alone does not count. If page 0 holds only resources and page 1 the
// serial number, device_id is also page 1's. Resources and nodes are appended in page order. The
// list must not be empty, because front() is read at once.
ZenohCapabilityResponse merge_summary(const std::vector<ZenohCapabilityResponse>& pages) {
    const ZenohCapabilityResponse* id = &pages.front();
    for (const auto& p : pages) {
        if (p.flag || !p.serial_number.empty() || !p.firmware_version.empty() || p.uptime_s) {
            id = &p;
            break;
        }
    }
    ZenohCapabilityResponse merged{id->device_id, id->firmware_version, id->serial_number, id->uptime_s, id->flag, {}, {}};
    for (const auto& p : pages) {
        merged.resources.insert(merged.resources.end(), p.resources.begin(), p.resources.end());
        merged.nodes.insert(merged.nodes.end(), p.nodes.begin(), p.nodes.end());
    }
    return merged;
}

}  // namespace

// Tells whether an address names the device's own Zenoh port. A bare "host:port" or one with
// "udp/" qualifies; any other text with a slash, such as "tcp/host:port", does not. The port is
// what follows the first colon, so an address with several colons fails on the number parse.
bool zenoh_device_endpoint_flag(std::string_view address) {
    if (address.starts_with("udp/")) address.remove_prefix(4);
    else if (address.find('/') != std::string_view::npos) return false;
    const std::size_t colon = address.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view port = address.substr(colon + 1);
    // std::from_chars takes no leading plus sign, so one is removed by hand; a second one makes
    // the parse fail.
    if (port.starts_with('+')) port.remove_prefix(1);
    if (port.empty()) return false;
    std::uint16_t v = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    // All three conditions are needed: ec catches text that is no number or is above 65535, the
    // end pointer catches trailing characters as in "80x", and only then is v compared.
    return ec == std::errc{} && p == port.data() + port.size() && v == kZenohDevicePort;
}

// The value is handed on with its case kept. Whether it names a usable protocol is decided in
// zenoh_connect_endpoints, and only for addresses that need an endpoint.
std::string zenoh_locator_protocol() {
    const char* v = std::getenv("KOVA_ZENOH_PROTO");
    if (!v) return "udp";
    std::string s(v);
    // Not valid UTF-8 counts as unset.
    if (zenoh_payload_text({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}) != s) return "udp";
    return s;
}

// Turns an address into the endpoints to connect to. An empty list is a success and not an error:
// zenoh_connect reads it as "no endpoint of its own" and the process session is used.
std::expected<std::vector<std::string>, ClientError> zenoh_connect_endpoints(std::string_view address,
                                                                             std::string_view proto) {
    // No endpoint is built for a device reached through the process session: the protocol is not used.
    if (address.starts_with("zenoh://")) return std::vector<std::string>{};
    // Only the links built into the Zenoh library; anything else would fail late and obscurely.
    if (proto != "udp" && proto != "tcp" && proto != "UDP" && proto != "TCP") {
        return std::unexpected(protocol("KOVA_ZENOH_PROTO=" + std::string(proto) +
                                        " is not supported by this build (supported: udp, tcp)"));
    }
    // For udp the port in the address is dropped and 7447 put in its place: "udp/host:9000" gives
    // "udp/host:7447". Without a colon, find returns npos and substr keeps the whole host.
    if (proto == "udp") {
        if (address.starts_with("udp/")) address.remove_prefix(4);
        return std::vector<std::string>{"udp/" + std::string(address.substr(0, address.find(':'))) + ":7447"};
    }
    // Here the address keeps its own port: "tcp" with "host:9000" gives "tcp/host:9000".
    return std::vector<std::string>{std::string(proto) + "/" + std::string(address)};
}

// Without this check a reply carrying another index would put one page into the list twice and
// leave another one out, with no sign of it in the result.
std::expected<void, ClientError> check_page_index(std::string_view kind, std::uint8_t requested, std::uint8_t received) {
    if (requested == received) return {};
    return std::unexpected(
        protocol(format("Zenoh capability {} page index mismatch: requested {}, got {}", kind, requested, received)));
}

// Gathers each reply to one get until the channel ends. The proxy is taken by value so that the
// coroutine owns its session and key text while it is suspended.
rt::Task<std::expected<ZenohPayloads, ZenohProxyError>> zenoh_proxy_capability_query(ZenohProxy proxy,
                                                                                     std::optional<std::string> params) {
    zenoh::GetOptions o;
    if (params) o.parameters = *params;
    o.consolidation = zenoh::Consolidation::None;  // two devices answering one key are both seen
    auto rx = zenoh_start_get(proxy.session, capability_key(proxy.sn), o);
    if (!rx) co_return query_error(rx.error());
    ZenohPayloads out;
    while (auto r = co_await rx->recv()) {
        // One error reply fails the whole query, and payloads gathered before it are dropped.
        if (!r->ok) co_return query_error("capability reply error: " + zenoh_payload_text(r->payload));
        out.push_back(std::move(r->payload));
    }
    // Silence has a kind of its own, apart from Query errors, because callers treat a key nobody
    // answers differently from one that answers badly.
    if (out.empty()) co_return std::unexpected(ZenohProxyError{ZenohProxyError::Kind::NoReply, {}});
    co_return out;
}

// Asks for the summary first and, after any failure, silence or error, asks once more without
// parameters. One call can therefore cost two gets, and its error text names both failures.
rt::Task<std::expected<ZenohPayloads, ZenohProxyError>> zenoh_proxy_summary_query(ZenohProxy proxy) {
    std::optional<std::string> params("kind=summary");
    auto summary = co_await zenoh_proxy_capability_query(proxy, std::move(params));
    if (summary) co_return summary;
    auto full_get = zenoh_proxy_capability_query(proxy, std::nullopt);
    auto full = co_await std::move(full_get);
    if (full) co_return full;
    auto failed = query_error("summary failed: " + summary.error().to_string() + "; no-param fallback failed: " +
                              full.error().to_string());
    // The joined error is of kind Query, which would hide that nobody answered, so this is kept in
    // a field. Both gets must have been silent: a single error reply shows that something still
    // serves the key.
    failed.error().unanswered = summary.error().silent() && full.error().silent();
    co_return failed;
}

// Fetches one page and takes only the first reply. For kind "nodes" and index 2 the parameters
// read "kind=nodes&index=2"; std::to_string writes the 8-bit index as a number, not as a
// character.
rt::Task<std::expected<zenoh::Bytes, ZenohProxyError>> zenoh_proxy_query(ZenohProxy proxy, std::string kind,
                                                                         std::uint8_t index) {
    zenoh::GetOptions o;
    o.parameters = "kind=" + kind + "&index=" + std::to_string(index);
    auto get = zenoh_get_first(proxy.session, capability_key(proxy.sn), o);
    auto first = co_await std::move(get);
    // Three outcomes are told apart in this order: the get itself failed, it ended with no reply,
    // or the reply is an error. Each test makes the dereference in the next one valid.
    if (!first) co_return query_error(first.error());
    if (!*first) co_return std::unexpected(ZenohProxyError{ZenohProxyError::Kind::NoReply, {}});
    if (!(*first)->ok) co_return query_error("capability page error: " + zenoh_payload_text((*first)->payload));
    co_return std::move((*first)->payload);
}

// Builds the capability from the summary alone. Node and resource ids are not sent by the device
// here: they are counted from 1 in list order, so they hold only for this one answer, and 0 is
// left to mean "no node".
Capability zenoh_capability_from_summary(const ZenohCapabilityResponse& merged) {
    Capability c;
    std::unordered_map<std::string, std::uint16_t> node_by_path;
    std::uint16_t node_id = 1;
    for (const auto& n : merged.nodes) {
        std::string path = strip_slashes(n.path);
        c.nodes[node_id] = CapabilityNode{path, node_id, 0};
        // When two nodes share a path, both stay in c.nodes but the later one gets the resources.
        node_by_path.insert_or_assign(path, node_id);
        ++node_id;
    }
    std::uint16_t rid = 1;
    for (const auto& e : merged.resources) {
        std::string path = strip_slashes(e.path);
        // The first segment decides the owner: "arm/joint/pos" looks for a node "arm". A path
        // without a slash is its own head, and a resource whose head matches no node gets node id
        // 0.
        const std::string head = path.substr(0, path.find('/'));
        auto it = node_by_path.find(head);
        auto [schema, encoding] = resolve_payload_encoding(path, e.schema_id, e.serde_format);
        // Each permission sets its own bit, so a resource with can_get and can_sub ends up with
        // kAccessGet | kAccessSub.
        const std::uint8_t access = (e.can_get ? kAccessGet : 0) | (e.can_set ? kAccessSet : 0) |
                                    (e.can_sub ? kAccessSub : 0) | (e.can_pub ? kAccessPub : 0) |
                                    (e.can_exec ? kAccessExec : 0);
        c.resource_list.push_back(ResourceInfo{path, rid, it == node_by_path.end() ? std::uint16_t{0} : it->second, schema,
                                               access, encoding, 2, e.internal, e.json_schema});
        // For a repeated path the index points to the last entry, while the earlier ones stay in
        // resource_list.
        c.path_index.insert_or_assign(path, rid);
        ++rid;
    }
    return c;
}

// Runs the whole exchange on a runtime of its own: get a session, ask for the summary with
// retries, check that one device answered, then build the capability from the summary or from
// further pages. It blocks the calling thread until done.
std::expected<ZenohCapabilityOutcome, ClientError> zenoh_capability_query(ZenohCapabilityRequest req) {
    // Declared ahead of the session and the proxy, so that on an early return it is destroyed
    // after them.
    std::optional<rt::Runtime> runtime;
    try {
        runtime.emplace(rt::Runtime::multi_thread("kova-zenoh", rt::bounded_worker_count(rt::kDeviceRuntimeWorkers)));
    } catch (const rt::StartError&) {
        throw;  // the call fails as short of threads, not as a device that did not answer
    } catch (const std::exception& e) {
        return std::unexpected(protocol(std::string("Failed to create runtime: ") + e.what()));
    }
    // The links of now, read on the caller's thread: a session that scouts on others is renewed
    // before this connect looks through it, not a watch period later.
    (void)read_and_note_scouting_links();
    zenoh::Session session;
    bool attached = false;
    // Without endpoints the shared process session is used and attached stays false. With them
    // zenoh_connect_session supplies the session and tells whether it was attached.
    if (!req.connect_endpoints) {
        auto s = runtime->block_on(zenoh_session_get_or_init());
        if (!s || !*s) {
            return std::unexpected(protocol("Zenoh session init failed: " + (s ? s->error().to_string() : "runtime refused")));
        }
        session = **s;
    } else {
        auto s = runtime->block_on(zenoh_connect_session(ZenohConnectRequest{
            req.router_endpoint, std::string(kZenohListenEndpoint), *req.connect_endpoints, req.serial_number, req.mode}));
        if (!s || !*s) {
            return std::unexpected(protocol("Zenoh native connect failed: " + (s ? s->error().to_string() : "runtime refused")));
        }
        session = (*s)->session;
        attached = (*s)->attached;
    }
    // The key form of the serial number is used here. zenoh_connect already passes it converted,
    // and converting again changes nothing.
    ZenohProxy proxy{dots_to_underscores(req.serial_number), session};

    std::optional<ZenohPayloads> payloads;
    std::string last_error;
    bool silent = false;
    // A setting of 0 still gives one attempt. The pause falls only between attempts: 3 attempts
    // wait at most twice.
    for (unsigned attempt = 1; attempt <= std::max(1u, req.summary_attempts); ++attempt) {
        if (attempt > 1) rt::wait(rt::sleep(req.attempt_pause));  // interruptible, as the queries are
        auto r = runtime->block_on(zenoh_proxy_summary_query(proxy));
        if (r && *r) {
            payloads = std::move(**r);
            break;
        }
        last_error = r ? (*r).error().to_string() : "runtime refused the query";
        // Only the last attempt counts: if an earlier one was silent but the last got an error
        // reply, the record is not marked stale. A refusal by the runtime says nothing about the
        // device and is not silence either.
        silent = r && (*r).error().silent();
        log(LogLevel::Debug, kConnectLog, "Zenoh capability attempt {} failed: {}", attempt, last_error);
    }
    if (!payloads) {
        // Nothing answers under the key any more (its bridge gone): the record that led here is out of date.
        auto e = protocol("Failed to get Zenoh capabilities: " + last_error);
        if (silent) return std::unexpected(std::move(e).as_stale_record());
        return std::unexpected(std::move(e));
    }
    // merge_summary reads the first page without a check, so an empty list has to end here.
    if (payloads->empty()) return std::unexpected(protocol("Zenoh capability response had no pages"));

    std::vector<ZenohCapabilityResponse> pages;
    for (const auto& p : *payloads) {
        auto page = decode_capability_response(p);
        if (!page) return std::unexpected(protocol("Failed to parse capability page: " + page.error().to_string()));
        pages.push_back(std::move(*page));
    }
    // Devices whose serial numbers share the key (bridged by two hosts) would answer each request
    // in turn: such a key serves no single device.
    const std::string* first = nullptr;
    // This must run on the separate pages, since the merged response keeps one serial number only.
    // Pages that name none are passed over. Replies naming "G.1" and "G_1", which both live under
    // the key of "G_1", fail here.
    for (const auto& p : pages) {
        if (p.serial_number.empty()) continue;
        if (!first) first = &p.serial_number;
        if (p.serial_number != *first) {
            return std::unexpected(protocol(format("Zenoh key 'kova/{}' is answered by more than one device ('{}', '{}')",
                                                   proxy.sn, *first, p.serial_number)));
        }
    }
    ZenohCapabilityResponse merged = merge_summary(pages);

    Capability capability;
    // Without a flag the summary itself lists the nodes and resources. With one, they are fetched
    // as numbered pages in the encoding the flag names.
    if (!merged.flag) {
        capability = zenoh_capability_from_summary(merged);
    } else {
        const std::uint8_t flag = *merged.flag;
        std::vector<NodeType> types;
        std::vector<CapabilityNode> nodes;
        // read_pages calls this with either page type, so it is a generic lambda, and if constexpr
        // compiles only the branch that fits. JSON pages are copied field by field; postcard pages
        // already hold NodeType elements and are appended whole.
        auto take_types = [&](const auto& page) {
            if constexpr (std::is_same_v<std::decay_t<decltype(page)>, ZenohNodeTypePage>) {
                for (const auto& t : page.node_types) {
                    NodeType nt{t.type_id, {}};
                    for (const auto& r : t.resources) {
                        nt.resources.push_back(NodeTypeResource{r.path, r.resource_id, r.schema_id, r.access,
                                                                r.default_priority >= 5 ? std::uint8_t{2} : r.default_priority,
                                                                r.internal});
                    }
                    types.push_back(std::move(nt));
                }
            } else {
                types.insert(types.end(), page.node_types.begin(), page.node_types.end());
            }
        };
        // Works as take_types does: JSON entries are rebuilt as CapabilityNode, postcard entries
        // are appended as they are.
        auto take_nodes = [&](const auto& page) {
            if constexpr (std::is_same_v<std::decay_t<decltype(page)>, ZenohNodeListPage>) {
                for (const auto& n : page.nodes) nodes.push_back(CapabilityNode{n.path, n.node_id, n.type_id});
            } else {
                nodes.insert(nodes.end(), page.nodes.begin(), page.nodes.end());
            }
        };
        if (auto r = read_pages<ZenohNodeTypePage>(*runtime, proxy, "node_types", flag, decode_node_type_page,
                                                   [](const zenoh::Bytes& b) { return decode_node_types_page(b); }, take_types);
            !r) {
            return std::unexpected(r.error());
        }
        if (auto r = read_pages<ZenohNodeListPage>(*runtime, proxy, "nodes", flag, decode_node_list_page_json,
                                                   [](const zenoh::Bytes& b) { return decode_node_list_page(b); }, take_nodes);
            !r) {
            return std::unexpected(r.error());
        }
        // Both lists must be complete before this call, as nodes refer to their types by type_id.
        // A failed page returns earlier, so no partial capability is built.
        capability = build_capability(std::move(types), std::move(nodes));
        // The types gathered above are given no encoding, so it is settled here on the finished
        // list, by the same function the summary path uses for each resource.
        for (auto& r : capability.resource_list) {
            auto [schema, encoding] = resolve_payload_encoding(r.path, r.schema_id, "");
            r.schema_id = schema;
            r.encoding = encoding;
        }
    }
    // The runtime leaves with the result because the backend made in zenoh_connect goes on using
    // it; kept here, it would end with this function.
    return ZenohCapabilityOutcome{std::move(*runtime), session, attached, std::move(proxy), std::move(merged),
                                  std::move(capability)};
}

// Connects a device by serial number and registers it under the name. Checks that need no network
// come first, then the query, then the check of who answered; only after that is the handle built,
// registered and announced. Failures come back as ClientError, except a thread shortage, which is
// thrown.
std::expected<std::shared_ptr<DeviceHandle>, ClientError> zenoh_connect(ClientManager& manager, const std::string& name,
                                                                        const std::string& sn, ZenohConnectOptions options) {
    const std::string key_sn = dots_to_underscores(sn);
    // The converted form is tested, as that is what goes into the key, while the message shows the
    // serial number as the caller gave it.
    if (!sn_key_safe(key_sn)) return std::unexpected(protocol(sn_not_key_safe_text(sn)));
    // Asked early so that a taken name fails before any network wait. This reserves nothing that
    // the code below relies on: register_device has the last word.
    if (auto free = manager.check_name_free(name, options.on_held); !free) return std::unexpected(free.error());
    const bool at_device = options.address && zenoh_device_endpoint_flag(*options.address);
    std::optional<std::vector<std::string>> endpoints;
    if (options.address) {
        auto e = zenoh_connect_endpoints(*options.address, zenoh_locator_protocol());
        if (!e) return std::unexpected(e.error());
        // An empty list leaves endpoints unset, and that is what makes zenoh_capability_query
        // choose the process session.
        if (!e->empty()) endpoints = std::move(*e);
    }
    ZenohCapabilityRequest req{key_sn, std::move(endpoints), options.router_endpoint, options.mode,
                               options.summary_attempts, options.attempt_pause};
    // On the calling thread, so that its interrupt check (Ctrl-C in Python) ends the waits; what
    // that check throws is no failure of the query and goes on to the caller.
    std::optional<std::expected<ZenohCapabilityOutcome, ClientError>> outcome;
    // An exception derived from std::exception leaves outcome empty and is turned into an error
    // below, apart from StartError, which is thrown on. Other exception types are not caught here.
    try {
        outcome.emplace(zenoh_capability_query(std::move(req)));
    } catch (const rt::StartError&) {
        throw;
    } catch (const std::exception&) {
    }
    if (!outcome) return std::unexpected(protocol("Zenoh connect thread panicked"));
    if (!*outcome) return std::unexpected(outcome->error());
    ZenohCapabilityOutcome out = std::move(**outcome);

    log(LogLevel::Info, kConnectLog, "Device connect: {}", out.attached ? "client-attach role" : "router role");
    log(LogLevel::Info, kConnectLog, "capability negotiation: {} resources, device_id=0x{:02X}",
        out.capability.resource_list.size(), out.response.device_id);
    if (out.response.uptime_s) log(LogLevel::Info, kConnectLog, "Device uptime: {}s", *out.response.uptime_s);

    // The answer must be the asked device's: one from a peer answering under a wildcard is not, nor
    // one from a device whose serial number only shares the key ("G_1" for "G.1", either way round:
    // both may exist).
    const std::string& answered = out.response.serial_number;
    // Compared with sn as the caller wrote it, not with key_sn, because the converted form is the
    // same for both devices.
    if (!answered.empty() && answered != sn) {
        return std::unexpected(protocol(format("Zenoh capability answer for '{}' names another serial number '{}'", sn,
                                               out.response.serial_number))
                                   .as_stale_record());
    }
    // An answer naming no serial number stands for the key alone: it cannot tell "G.1" from "G_1".
    if (answered.empty() && key_sn != sn) {
        return std::unexpected(protocol(format("Zenoh capability answer for '{}' names no serial number (the key "
                                               "'kova/{}' may be another device's)",
                                               sn, key_sn)));
    }
    // Both cases equal sn by now: a named serial number has matched it, and an empty one gets this
    // far only when key_sn is the same as sn.
    const std::string handle_sn = answered.empty() ? key_sn : answered;
    DeviceIdentity info;
    info.serial_number = handle_sn;
    info.firmware_version = out.response.firmware_version;
    // The device type, and with it the class and the host-computed resources, follows this code.
    info.discover_code = out.response.device_id;
    DiscoveredDevice discovered{"zenoh://" + key_sn, handle_sn, std::nullopt, TransportType::Zenoh};
    // From here on out is taken apart: runtime and proxy go to the backend, the capability to the
    // handle. The log lines that read the capability have to stay above.
    auto backend = ZenohBackend::create(std::move(out.runtime), std::move(out.proxy), out.attached);
    auto handle = std::make_shared<DeviceHandle>(HandleBackend(std::move(backend)), name, handle_sn, std::move(discovered),
                                                 std::move(info), std::move(out.capability));
    // Set before registration, since afterwards others can reach the handle through the manager.
    handle->reached_at_device_endpoint = at_device;
    // If registration fails, the local handle is let go and no event is sent, so DeviceConnected
    // is announced only for a registered device.
    if (auto r = manager.register_device(name, handle_sn, handle, options.on_held); !r) return std::unexpected(r.error());
    (void)manager.event_sender().send(
        ManagerEvent{ManagerEvent::Kind::DeviceConnected, TransportType::Zenoh, CloseReason::UserInitiated, name, handle_sn});
    return handle;
}

}  // namespace kova::client
