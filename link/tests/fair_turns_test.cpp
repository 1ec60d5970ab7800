// The turns the gate gives clients for the server's workers (ClientLines) and the memory
// budget gives them for its room, both by what each client has had lately (FairShares):
// the accounts themselves, and the gate's lines driven by a simulated server whose requests
// cost what the test says, against clients that keep many long requests waiting from many
// addresses, clients of small requests alone, clients that come and go, and many clients.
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
  FairShares shares(FairShares::proportional, 1000, 10000);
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
  FairShares shares(FairShares::proportional, 100, 1000, 100);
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

// The gate's cost of a request: a worker's time, at least a quantum, and beyond it the square
// of its quanta (a request of ten quanta as a hundred); counted while it lasts the same way.
TEST(FairShares, TheGatesCostIsAQuantumAtLeastAndMoreForLongRequests) {
  constexpr int64_t q = FairShares::kQuantumUs;
  EXPECT_EQ(FairShares::workerTime(1, 0), static_cast<uint64_t>(q));
  EXPECT_EQ(FairShares::workerTime(1, q / 20), static_cast<uint64_t>(q));
  EXPECT_EQ(FairShares::workerTime(1, q), static_cast<uint64_t>(q));
  EXPECT_EQ(FairShares::workerTime(1, 2 * q), static_cast<uint64_t>(4 * q));
  EXPECT_EQ(FairShares::workerTime(1, 10 * q), static_cast<uint64_t>(100 * q));
  FairShares shares(FairShares::workerTime, 1000000, 10000000);
  shares.begin("a", 1, 0);
  EXPECT_EQ(shares.had("a", 1), static_cast<uint64_t>(q));
  EXPECT_EQ(shares.had("a", 3 * q), static_cast<uint64_t>(9 * q));
  shares.end("a", 1, 0, 3 * q);
  EXPECT_EQ(shares.had("a", 4 * q), static_cast<uint64_t>(9 * q));
}

// Another client's crops beside 1 to 1,000 addresses, each keeping two long requests in line
// (0.3 s or 4 s of a worker): each of its requests (20 ms, asked 20 ms after the answer to
// the last) waits for a fraction of what a turn a request each would have it wait (a turn of
// every address: with 64 addresses of 0.3 s and 8 workers, 2.4 s), and beside requests of
// 4 s for the next worker to come free at most, before any of theirs but for a tie now and
// then.
TEST(FairTurns, ASmallRequestGoesBeforeClientsOfLongOnes) {
  for (const int addresses : {1, 6, 12, 64, 1000}) {
    for (const int64_t costUs : {int64_t{300000}, int64_t{4000000}}) {
      if (addresses == 1000 && costUs < 4000000) continue;   // (the same, in longer simulated time)
      SCOPED_TRACE(std::to_string(addresses) + " addresses of requests of " + std::to_string(costUs) + " us");
      Simulation sim(8);
      for (int i = 0; i < addresses; ++i) {
        sim.clients.push_back(Simulation::keeping("attacker-" + std::to_string(i), costUs, 2));
      }
      // The probe comes once each address has had a turn (before, its turn is as good as
      // theirs).
      Simulation::Client probe;
      probe.name = "probe";
      probe.costUs = 20000;
      probe.startUs = (addresses / 8 + 2) * costUs;
      probe.pauseUs = 20000;
      sim.clients.push_back(probe);
      const size_t probeIndex = sim.clients.size() - 1;
      int passedWhileWaiting = 0;
      sim.onStart = [&](size_t client, int64_t) {
        if (client != probeIndex && sim.clients[probeIndex].inLine > 0) ++passedWhileWaiting;
      };
      sim.run(probe.startUs + 40 * (costUs + 40000));
      const Simulation::Client& p = sim.clients[probeIndex];
      ASSERT_GE(p.served, 40);
      const int64_t aRound = addresses * costUs / 8;
      EXPECT_LE(median(p.waits), std::max<int64_t>(costUs, aRound / 5)) << p.served << " served";
      if (costUs >= 4000000) {
        EXPECT_LE(passedWhileWaiting, 3);
        EXPECT_LE(*std::max_element(p.waits.begin(), p.waits.end()), costUs * 3 / 2);
      }
    }
  }
}

// Clients whose requests are all shorter than the quantum take turns a request each, as a
// plain round does, whatever their length: 64 addresses of 5 ms requests beside a client of
// 60 ms ones (a turn by time alone would leave that one a 65th of the workers, and its
// requests twelve times as far apart as theirs).
TEST(FairTurns, ClientsOfSmallRequestsTakeTurnsARequestEach) {
  Simulation sim(8);
  for (int i = 0; i < 64; ++i) sim.clients.push_back(Simulation::keeping("small-" + std::to_string(i), 5000, 1));
  sim.clients.push_back(Simulation::keeping("larger", 60000, 1));
  sim.run(20 * 1000 * 1000);
  double theirs = 0;
  for (int i = 0; i < 64; ++i) theirs += sim.clients[i].served;
  theirs /= 64;
  EXPECT_NEAR(sim.clients[64].served, theirs, theirs * 0.15);
}

// Clients that keep the workers busy share them by what their requests count as: alike by
// requests where all are within the quantum (5 ms, 50 ms, 60 ms), and a client of long
// requests (0.5 s, five quanta, counted as 25) has one for about every 25 of a client of
// short ones, but still has them.
TEST(FairTurns, LongRequestsCountForMoreAndAreStillServed) {
  Simulation sim(4);
  sim.clients.push_back(Simulation::keeping("small", 5000, 8));
  sim.clients.push_back(Simulation::keeping("within", 60000, 8));
  sim.clients.push_back(Simulation::keeping("long", 500000, 8));
  for (int i = 0; i < 20; ++i) sim.clients.push_back(Simulation::keeping("many-" + std::to_string(i), 50000, 1));
  sim.run(120 * 1000 * 1000);
  const double small = sim.clients[0].served;
  EXPECT_NEAR(sim.clients[1].served, small, small * 0.15);
  for (int i = 3; i < 23; ++i) EXPECT_NEAR(sim.clients[i].served, small, small * 0.15) << i;
  EXPECT_NEAR(sim.clients[2].served, small / 25, small / 25 * 0.4 + 2);
  EXPECT_GE(sim.clients[2].served, 10);
}

// A client that always has a request waiting beside 1,000 addresses doing the same has as
// many of its requests served as each of them, never more: 1,000 addresses are 1,000
// clients (the limit of counting clients by address).
TEST(FairTurns, AmongEqualClientsEachHasItsShare) {
  Simulation sim(8);
  for (int i = 0; i < 1000; ++i) sim.clients.push_back(Simulation::keeping("address-" + std::to_string(i), 20000, 1));
  Simulation::Client probe = Simulation::keeping("probe", 20000, 1);
  probe.startUs = 5 * 1000 * 1000;
  sim.clients.push_back(probe);
  sim.run(5 * 1000 * 1000);
  const int before = sim.clients[0].served;
  sim.run(25 * 1000 * 1000);
  double theirs = 0;
  for (int i = 0; i < 1000; ++i) theirs += sim.clients[i].served;
  theirs = theirs / 1000 - before;
  EXPECT_NEAR(sim.clients[1000].served, theirs, theirs * 0.2 + 1);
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
