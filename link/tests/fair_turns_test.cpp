// The turns the gate gives clients for the server's workers (ClientLines) and the memory
// budget gives them for its room, both by what each client has had lately (FairShares):
// the accounts themselves, and the gate's lines driven by a simulated server whose requests
// cost what the test says, against clients that keep many large requests waiting from many
// addresses, clients that come and go, and many clients alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "door/client_lines.h"
#include "door/fair_shares.h"

namespace {

using door::ClientLines;
using door::FairShares;

TEST(FairShares, UseIsWeightTimesTimeCountedWhileItLasts) {
  FairShares shares(1000, 10000);
  EXPECT_EQ(shares.had("a", 0), 0u);
  shares.begin("a", 3, 100);
  // Counted while it lasts, not only once it ends.
  EXPECT_EQ(shares.had("a", 150), 150u);
  shares.begin("a", 1, 200);
  EXPECT_EQ(shares.had("a", 300), 3u * 200 + 100);
  shares.end("a", 3, 100, 300);
  EXPECT_EQ(shares.had("a", 400), 3u * 200 + 200);
  shares.end("a", 1, 200, 400);
  EXPECT_EQ(shares.had("a", 10000), 800u);
  // A client never seen has the floor.
  EXPECT_EQ(shares.had("b", 500), 0u);
  shares.served(500);
  EXPECT_EQ(shares.had("b", 500), 500u);
  EXPECT_EQ(shares.had("a", 500), 800u);
}

// A client idle a while comes back level with the floor, not ahead by what it did not use;
// one that asks again at once keeps what it is owed; one that had much keeps its lead for a
// while (it does not buy a fresh start by pausing), then is forgotten; the accounts kept are
// bounded however many clients come and go.
TEST(FairShares, IdleClientsComeBackAtTheFloorAndAreForgotten) {
  FairShares shares(100, 1000, 100);
  shares.begin("heavy", 1, 0);
  shares.end("heavy", 1, 0, 900);
  shares.served(100);
  // New: at the floor.
  shares.begin("light", 1, 900);
  EXPECT_EQ(shares.had("light", 900), 100u);
  shares.end("light", 1, 900, 910);
  shares.begin("quick", 1, 900);
  shares.end("quick", 1, 900, 910);
  shares.served(500);
  EXPECT_EQ(shares.had("light", 1000), 110u);
  EXPECT_EQ(shares.had("light", 1100), 500u);
  // Asking again at once, it keeps what it is owed: its use counts from below the floor (and
  // it goes first until it is level).
  shares.begin("quick", 1, 950);
  shares.end("quick", 1, 950, 1250);
  EXPECT_EQ(shares.had("quick", 1250), 410u);
  // So does one whose request waits, however long.
  shares.wait("quick", 1250);
  EXPECT_EQ(shares.had("quick", 1400), 410u);
  shares.unwait("quick", 1400);
  EXPECT_EQ(shares.had("quick", 1550), 500u);
  // Idle a while, it comes back at the floor: what it did not use is not credit.
  shares.begin("light", 1, 1250);
  shares.end("light", 1, 1250, 1300);
  EXPECT_EQ(shares.had("light", 1300), 550u);
  // The heavy one's lead is kept while it is recent...
  shares.trim(1450);
  EXPECT_EQ(shares.had("heavy", 1450), 900u);
  // ...and forgotten after a while, or once the floor is past it.
  shares.trim(1900);
  EXPECT_EQ(shares.had("heavy", 1900), 500u);
  shares.served(600);
  shares.trim(2000);
  EXPECT_EQ(shares.remembered(), 0u);

  // A thousand clients of one request each: at most a hundred accounts are kept, never one
  // that holds something.
  shares.begin("holder", 1, 3000);
  for (int i = 0; i < 1000; ++i) {
    const std::string client = "address-" + std::to_string(i);
    shares.begin(client, 1, 3000 + i);
    shares.end(client, 1, 3000 + i, 3500 + i);
  }
  shares.trim(4600);
  EXPECT_LE(shares.remembered(), 100u);
  EXPECT_EQ(shares.had("holder", 4600), 600u + 1600);
  // The most recent are the ones kept.
  EXPECT_GT(shares.had("address-999", 4600), shares.floor());
}

// A server of `workers` workers behind ClientLines, simulated in microseconds: each client
// keeps `waiting` requests in line (one more as soon as one starts), each taking its cost.
struct Simulation {
  struct Client {
    std::string name;
    int64_t costUs = 0;
    int waiting = 1;        // requests it keeps in line
    int64_t startUs = 0;    // it starts asking then
    int64_t pauseUs = -1;   // >= 0: one request at a time, the next this long after the last ended
    // What happened.
    int served = 0;
    int64_t busyUs = 0;
    std::vector<int64_t> waits;
    int inLine = 0;
    int64_t nextAskUs = 0;
    bool inWork = false;
  };
  // A client that keeps `waiting` requests of `costUs` in line.
  static Client keeping(std::string name, int64_t costUs, int waiting) {
    Client c;
    c.name = std::move(name);
    c.costUs = costUs;
    c.waiting = waiting;
    return c;
  }
  struct Request {
    size_t client;
    int64_t queuedUs;
  };
  std::vector<Client> clients;
  std::map<uint64_t, Request> queued;
  uint64_t nextId = 1;
  int64_t nowUs = 0;
  ClientLines lines{[this](uint64_t id, int64_t& queuedAt, int64_t& deadline) {
    const auto it = queued.find(id);
    if (it == queued.end()) return false;
    queuedAt = it->second.queuedUs / 1000;
    deadline = queuedAt + 1000000;
    return true;
  }};
  struct Worker {
    bool busy = false;
    size_t client = 0;
    int64_t since = 0, until = 0;
  };
  std::vector<Worker> workers;
  std::mt19937_64 costs{7};
  // Called for each request as it starts: its client, and how long it waited.
  std::function<void(size_t client, int64_t waitedUs)> onStart;

  explicit Simulation(int workerCount) : workers(static_cast<size_t>(workerCount)) {}

  void ask(size_t c) {
    const uint64_t id = nextId++;
    queued[id] = Request{c, nowUs};
    lines.add(clients[c].name, id, nowUs);
    ++clients[c].inLine;
  }
  void refill() {
    for (size_t c = 0; c < clients.size(); ++c) {
      Client& client = clients[c];
      if (nowUs < client.startUs) continue;
      if (client.pauseUs >= 0) {
        if (!client.inWork && client.inLine == 0 && nowUs >= client.nextAskUs) ask(c);
      } else {
        while (client.inLine < client.waiting) ask(c);
      }
    }
  }
  void dispatch() {
    for (Worker& w : workers) {
      if (w.busy) continue;
      const uint64_t id = lines.next(nowUs / 1000, nowUs);
      if (id == 0) return;
      const Request r = queued.at(id);
      queued.erase(id);
      Client& client = clients[r.client];
      --client.inLine;
      client.inWork = true;
      client.waits.push_back(nowUs - r.queuedUs);
      if (onStart) onStart(r.client, nowUs - r.queuedUs);
      // Costs vary by up to half either way (the same from run to run).
      const int64_t cost =
          client.costUs / 2 + static_cast<int64_t>(costs() % static_cast<uint64_t>(client.costUs + 1));
      w = Worker{true, r.client, nowUs, nowUs + cost};
      lines.working(client.name, nowUs);
    }
  }
  void run(int64_t untilUs) {
    while (nowUs < untilUs) {
      refill();
      dispatch();
      // The next moment something happens: a worker done, or a client asking again.
      int64_t next = untilUs;
      for (const Worker& w : workers) {
        if (w.busy) next = std::min(next, w.until);
      }
      for (const Client& c : clients) {
        if (c.startUs > nowUs) next = std::min(next, c.startUs);
        if (c.pauseUs >= 0 && !c.inWork && c.inLine == 0 && c.nextAskUs > nowUs) next = std::min(next, c.nextAskUs);
      }
      nowUs = std::max(next, nowUs + 1);
      for (Worker& w : workers) {
        if (!w.busy || w.until > nowUs) continue;
        Client& client = clients[w.client];
        lines.worked(client.name, w.since, w.until);
        client.busyUs += w.until - w.since;
        ++client.served;
        client.inWork = false;
        client.nextAskUs = w.until + std::max<int64_t>(0, client.pauseUs);
        w.busy = false;
      }
      if (nowUs % 50000 < 100) lines.trim(nowUs);
    }
  }
};

int64_t median(std::vector<int64_t> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Another client's small requests beside 1 to 32 addresses, each keeping two large requests
// in line: asking for less than its share of the workers (5 ms in every 25), each of its
// requests is served by the next worker to come free, before any of theirs (but for a tie
// now and then). Before, turns went a request a client: it waited for a turn of every address.
TEST(FairTurns, ASmallRequestGoesBeforeClientsThatHadMuch) {
  for (const int addresses : {1, 6, 12, 32}) {
    for (const int64_t costUs : {int64_t{300000}, int64_t{4000000}}) {
      SCOPED_TRACE(std::to_string(addresses) + " addresses of requests of " + std::to_string(costUs) + " us");
      Simulation sim(8);
      for (int i = 0; i < addresses; ++i) {
        sim.clients.push_back(Simulation::keeping("attacker-" + std::to_string(i), costUs, 2));
      }
      // The probe comes once each address has had a turn (before, its share is as good as
      // the probe's), and asks again 20 ms after each answer.
      Simulation::Client probe;
      probe.name = "probe";
      probe.costUs = 5000;
      probe.startUs = (addresses / 8 + 2) * costUs;
      probe.pauseUs = 20000;
      sim.clients.push_back(probe);
      const size_t probeIndex = sim.clients.size() - 1;
      int passedWhileWaiting = 0;
      sim.onStart = [&](size_t client, int64_t) {
        if (client != probeIndex && sim.clients[probeIndex].inLine > 0) ++passedWhileWaiting;
      };
      sim.run(probe.startUs + 60 * (costUs + 25000));
      const Simulation::Client& p = sim.clients[probeIndex];
      ASSERT_GE(p.served, 60);
      EXPECT_LE(passedWhileWaiting, 3);
      EXPECT_LE(*std::max_element(p.waits.begin(), p.waits.end()), costUs * 3 / 2);
    }
  }
}

// A client that always has a request waiting (20 ms each), beside 64 or 1,000 addresses
// doing the same with requests of 2 ms, 300 ms or 4 s, has as much of the workers as each of
// them, and where theirs are the larger it waits for its own requests' share, not for a turn
// of every address for theirs (64 addresses of 300 ms: 0.14 s, where a request a client
// would have it wait 2.4 s).
TEST(FairTurns, AClientAskingMoreThanItsShareStillHasItsShare) {
  for (const int addresses : {64, 1000}) {
    for (const int64_t costUs : {int64_t{2000}, int64_t{300000}, int64_t{4000000}}) {
      if (addresses == 1000 && costUs > 300000) continue;   // (the same, in longer simulated time)
      SCOPED_TRACE(std::to_string(addresses) + " addresses of requests of " + std::to_string(costUs) + " us");
      Simulation sim(8);
      for (int i = 0; i < addresses; ++i) {
        sim.clients.push_back(Simulation::keeping("attacker-" + std::to_string(i), costUs, 1));
      }
      Simulation::Client probe;
      probe.name = "probe";
      probe.costUs = 20000;
      probe.startUs = (addresses / 8 + 2) * costUs;
      probe.pauseUs = 0;
      sim.clients.push_back(probe);
      sim.run(probe.startUs);
      std::vector<int64_t> before;
      for (const Simulation::Client& c : sim.clients) before.push_back(c.busyUs);
      const int64_t turns = 20;   // of each client, about
      sim.run(probe.startUs + turns * std::max(probe.costUs, costUs) * (addresses + 1) / 8);
      const Simulation::Client& p = sim.clients[sim.clients.size() - 1];
      // Theirs since it came: it came level, with no credit for what it had not used before.
      double theirs = 0;
      for (int i = 0; i < addresses; ++i) theirs += static_cast<double>(sim.clients[i].busyUs - before[i]);
      theirs /= addresses;
      EXPECT_GE(static_cast<double>(p.busyUs), 0.8 * theirs) << p.served << " served";
      // Its wait is its own requests' share, not a turn of every address for theirs.
      if (costUs > probe.costUs) {
        EXPECT_LE(median(p.waits), 2 * (addresses + 1) * probe.costUs / 8) << p.served;
      }
    }
  }
}

// Clients that all keep the workers busy share them alike by time, whatever their requests
// cost: one of 5 ms requests has as much of the workers as one of 200 ms requests (so forty
// times as many requests), and a hundred of one kind have no more between them than what
// falls to each by count.
TEST(FairTurns, BusyClientsShareTheWorkersByTime) {
  Simulation sim(4);
  sim.clients.push_back(Simulation::keeping("small", 5000, 8));
  sim.clients.push_back(Simulation::keeping("large", 200000, 8));
  for (int i = 0; i < 100; ++i) {
    sim.clients.push_back(Simulation::keeping("many-" + std::to_string(i), 50000, 1));
  }
  sim.run(60 * 1000 * 1000);
  const int64_t total = 4LL * 60 * 1000 * 1000;
  const double fair = static_cast<double>(total) / static_cast<double>(sim.clients.size());
  for (const Simulation::Client& c : sim.clients) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(static_cast<double>(c.busyUs), fair, fair * 0.15);
  }
  EXPECT_GT(sim.clients[0].served, 30 * sim.clients[1].served);
}

// A client's occasional requests go before those of a client that keeps the worker busy;
// and a client that was idle comes back level with the others, not ahead by all it did not use.
TEST(FairTurns, OccasionalRequestsGoFirstAndNewcomersComeLevel) {
  Simulation sim(1);
  sim.clients.push_back(Simulation::keeping("steady", 10000, 1));
  Simulation::Client pausing;
  pausing.name = "pausing";
  pausing.costUs = 10000;
  pausing.pauseUs = 500000;   // asks one, waits half a second, asks again
  sim.clients.push_back(pausing);
  sim.run(20 * 1000 * 1000);
  // It uses about 10 ms in every 510 and is served at once (after the request in work, 5 to
  // 15 ms).
  EXPECT_LT(sim.clients[1].busyUs, sim.clients[0].busyUs);
  EXPECT_LE(*std::max_element(sim.clients[1].waits.begin(), sim.clients[1].waits.end()), 15000);
  // One that comes after another had the worker alone for 5 s shares it from then on.
  Simulation level(1);
  level.clients.push_back(Simulation::keeping("first", 10000, 1));
  Simulation::Client late;
  late.name = "late";
  late.costUs = 10000;
  late.startUs = 5 * 1000 * 1000;
  late.waiting = 1;
  level.clients.push_back(late);
  level.run(6 * 1000 * 1000);
  // In its first second the late client has about half of the worker, not all of it.
  EXPECT_NEAR(static_cast<double>(level.clients[1].busyUs), 500000.0, 60000.0);
}

}  // namespace
