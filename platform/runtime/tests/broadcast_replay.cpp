// Replays a broadcast-channel operation script on rt::broadcast and prints one result line per
// operation; tokio_oracle does the same on tokio's channel, and the two outputs must match.
//   kova_broadcast_replay < script          replay
//   kova_broadcast_replay --gen SEED OPS    print a random valid script
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kova/rt/broadcast.hpp"

using namespace kova;

namespace {

// Keeps the ids of the live endpoints in tx and rx, so each printed operation names one that
// exists at that point of the script. The remainder in pick needs n above zero, which is why every
// use of a list is guarded by an emptiness check.
int generate(unsigned seed, int ops) {
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const int caps[] = {1, 2, 3, 4, 5, 8, 16};
    std::printf("cap %d\n", caps[pick(7)]);
    std::vector<int> tx{0}, rx{0};
    // New ids are not written into the script. These counters must advance exactly as the ones in
    // replay() do, or later lines would name other endpoints.
    int next_tx = 1, next_rx = 1, value = 0;
    auto any = [&](std::vector<int>& v) { return v[pick(static_cast<int>(v.size()))]; };
    for (int i = 0; i < ops; ++i) {
        // With both kinds alive, 30 in 100 draws send and 45 receive. When a list is empty its
        // share falls through to a later branch: with no receivers, a draw of 50 skips recv and
        // prints a sub. With both lists empty nothing is printed, so a script can hold fewer than
        // ops operations.
        int op = pick(100);
        if (!tx.empty() && op < 30) {
            std::printf("send %d %d\n", any(tx), value++);
        } else if (!rx.empty() && op < 75) {
            std::printf("recv %d\n", any(rx));
        } else if (!tx.empty() && op < 80) {
            std::printf("sub %d\n", any(tx));
            rx.push_back(next_rx++);
        } else if (!rx.empty() && op < 82) {
            std::printf("resub %d\n", any(rx));
            rx.push_back(next_rx++);
        } else if (!rx.empty() && op < 87) {
            // The index is drawn once, because the id printed and the entry erased must be the
            // same one.
            int k = pick(static_cast<int>(rx.size()));
            std::printf("droprx %d\n", rx[k]);
            rx.erase(rx.begin() + k);
        } else if (!tx.empty() && op < 89) {
            std::printf("clonetx %d\n", any(tx));
            tx.push_back(next_tx++);
        } else if (!tx.empty() && op < 90) {
            int k = pick(static_cast<int>(tx.size()));
            std::printf("droptx %d\n", tx[k]);
            tx.erase(tx.begin() + k);
        } else if (!tx.empty() && op < 95) {
            std::printf("count %d\n", any(tx));
        } else if (!rx.empty()) {
            std::printf("len %d\n", any(rx));
        }
    }
    return 0;
}

// An id that is not alive makes at() throw std::out_of_range, so scripts must name live endpoints;
// an unknown operation ends the run with status 2.
int replay() {
    std::string line, op;
    std::map<int, rt::broadcast::Sender<int>> tx;
    std::map<int, rt::broadcast::Receiver<int>> rx;
    int next_tx = 1, next_rx = 1;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        long a = 0, b = 0;
        in >> op >> a >> b;
        if (op == "cap") {
            auto [s, r] = rt::broadcast::channel<int>(static_cast<std::size_t>(a));
            tx.emplace(0, std::move(s));
            rx.emplace(0, std::move(r));
            // Prints the capacity the channel reports, not the one asked for: a script line of cap
            // 3 gives cap 4.
            std::printf("cap %zu\n", tx.at(0).capacity());
        } else if (op == "send") {
            auto r = tx.at(a).send(static_cast<int>(b));
            if (r) std::printf("ok %zu\n", *r);
            else std::printf("err %d\n", r.error().value);
        } else if (op == "recv") {
            auto r = rx.at(a).try_recv();
            if (r) std::printf("val %d\n", *r);
            else if (r.error().kind == rt::broadcast::TryRecvError::Empty) std::printf("empty\n");
            else if (r.error().kind == rt::broadcast::TryRecvError::Closed) std::printf("closed\n");
            else std::printf("lagged %llu\n", static_cast<unsigned long long>(r.error().lagged));
        } else if (op == "sub") {
            rx.emplace(next_rx, tx.at(a).subscribe());
            std::printf("rx %d\n", next_rx++);
        } else if (op == "resub") {
            rx.emplace(next_rx, rx.at(a).resubscribe());
            std::printf("rx %d\n", next_rx++);
        } else if (op == "droprx") {
            // Erasing the map entry destroys the receiver, which is what takes it off the channel.
            rx.erase(a);
            std::printf("ok\n");
        } else if (op == "clonetx") {
            tx.emplace(next_tx, tx.at(a));
            std::printf("tx %d\n", next_tx++);
        } else if (op == "droptx") {
            tx.erase(a);
            std::printf("ok\n");
        } else if (op == "count") {
            std::printf("n %zu\n", tx.at(a).receiver_count());
        } else if (op == "len") {
            std::printf("len %llu\n", static_cast<unsigned long long>(rx.at(a).len()));
        } else if (!op.empty()) {
            std::fprintf(stderr, "unknown operation: %s\n", op.c_str());
            return 2;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Any other argument list falls through to replay, so --gen without both numbers reads
    // standard input.
    if (argc == 4 && std::string(argv[1]) == "--gen") return generate(std::stoul(argv[2]), std::stoi(argv[3]));
    return replay();
}
