/*
 * Exercises platform::xpc's client Connection and server Listener on the PrivateBus that each
 * XpcTest fixture holds. A Server registers one interface whose methods echo, hold their replies
 * for the test to send later, block until released, re-run a sender's check, or answer with
 * errors. It records what it saw under a single mutex. Watched wraps a client Connection and
 * counts its interruption and invalidation handler calls, and await turns a call's two callbacks
 * into one Outcome by waiting on a semaphore, so most tests read as straight-line code. Some tests
 * start helper processes from XPC_TEST_PEER or point DBUS_SYSTEM_BUS_ADDRESS elsewhere.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

#include "platform/xpc/xpc.h"
#include "tests/platform/xpc_test_names.h"
#include "tests/support/scoped_env.h"
#include "tests/support/support.h"

using namespace testsupport;
namespace xpc = platform::xpc;
namespace dispatch = platform::dispatch;
using namespace std::chrono_literals;

namespace {

// Well-known name the Server claims by default and every Watched calls by default; one test
// derives a second name from it.
constexpr const char* kService = "org.kalvento.XpcTest.Service";

// Result of one call: after a callback, exactly one of reply or error is set; both stay empty when
// no callback came within await's deadline.
template <class... Out>
struct Outcome {
  // The reply's values as a tuple, in the order of the call's Out types.
  std::optional<std::tuple<Out...>> reply;
  std::optional<xpc::Error> error;

  // Gives a printable name even without an error, so comparing it with an expected error name
  // fails readably instead of dereferencing an empty optional.
  std::string errorName() const { return error ? error->name : "(no error)"; }
};

// Calls and waits (within reason) for whichever callback comes.
template <class... Out, class... In>
Outcome<Out...> await(xpc::Connection& connection, const std::string& method, const In&... args) {
  // Both are shared with the callbacks, so a callback that fires after await gave up on its
  // deadline still writes to live objects.
  auto done = std::make_shared<dispatch::Semaphore>();
  auto outcome = std::make_shared<Outcome<Out...>>();
  connection.call<Out...>(
      method,
      [done, outcome](Out... values) {
        // Builds the tuple in place from the reply's values, moving them.
        outcome->reply.emplace(std::move(values)...);
        done->signal();
      },
      [done, outcome](const xpc::Error& error) {
        outcome->error = error;
        done->signal();
      },
      args...);
  // On timeout the test is marked failed but an Outcome is still returned, with neither field set.
  if (!done->wait(dispatch::after(10s))) ADD_FAILURE() << method << " got no callback";
  // Returns a copy taken now; a later callback changes only the shared object.
  return *outcome;
}

// Gives the reply text, or "error " plus the error name, so one EXPECT_EQ against the sent text
// checks both success and content; a refused call yields e.g. "error " + errors::accessDenied.
std::string echoed(xpc::Connection& connection, const std::string& text) {
  auto outcome = await<std::string>(connection, "echo", text);
  return outcome.reply ? std::get<0>(*outcome.reply) : "error " + outcome.errorName();
}

// Counts a connection's handler calls.
struct Watched {
  // Made in the constructor with the same path and interface the Server registers; tests reach it
  // through operator* or connection.get().
  std::unique_ptr<xpc::Connection> connection;
  // The handlers capture these pointers rather than this, so each counter lives as long as
  // whichever of Watched and the handlers is last.
  std::shared_ptr<std::atomic<int>> interruptions = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> invalidations = std::make_shared<std::atomic<int>>(0);

  // Defaults to kService; the ordering test passes a second name for its brief-handler round.
  explicit Watched(const std::string& service = kService)
      : connection(std::make_unique<xpc::Connection>(service, xpctest::kPath, xpctest::kInterface)) {
    connection->setInterruptionHandler([count = interruptions] { ++*count; });
    connection->setInvalidationHandler([count = invalidations] { ++*count; });
  }
  // Lets `*client` stand for the connection; a unique_ptr<Watched> then needs `**first`.
  xpc::Connection& operator*() { return *connection; }
  // Waits for what the connection's queue holds now.
  void settle() {
    // Posts an empty block to the connection's queue and waits for it, so a handler call queued
    // before it shows in the counters checked afterwards.
    auto done = std::make_shared<dispatch::Semaphore>();
    connection->queue()->async([done] { done->signal(); });
    EXPECT_TRUE(done->wait(dispatch::after(10s)));
  }
};

// An in-process listener whose delegate and handlers the tests steer.
class Server {
 public:
  using Decide = std::function<xpc::Verdict(const xpc::Peer&)>;
  // Counts runs of echo, hold, gate, change and maybe; garbled and refuse do not count, which the
  // exact expectations on handled rely on.
  std::atomic<int> handled{0};

  // The default judge returns true, which becomes an accepting Verdict, as Verdict(true) does
  // elsewhere.
  explicit Server(
      Decide judge = [](const xpc::Peer&) { return true; }, const std::string& name = kService,
      bool briefHandlers = false)
      : decide(std::move(judge)), listener(name, interface(briefHandlers)) {
    // Records each peer the listener asks about and wakes waiters before deciding, so tests can
    // see an admission in progress.
    listener.setDelegate([this](const xpc::Peer& peer) {
      std::unique_lock lock(mutex);
      asked.push_back(peer);
      changed.notify_all();
      // Holds only the first peer ever asked (the vector has just reached one entry), for up to 10
      // s or until setHoldFirstVerdict(false).
      if (holdFirstVerdict && asked.size() == 1) {
        changed.wait_for(lock, 10s, [this] { return !holdFirstVerdict; });
      }
      // Decides outside the lock, so a judge that blocks does not stop the test's accessors or the
      // handlers from using the mutex.
      lock.unlock();
      return decide(peer);
    });
    // Claims the name and starts serving; each test creates its clients after this.
    listener.resume();
  }

  // Each accessor copies under the lock, so the caller inspects a snapshot while listener threads
  // keep changing the original.
  std::vector<xpc::Peer> peersAsked() {
    std::lock_guard lock(mutex);
    return asked;
  }
  std::vector<std::string> echoedBy(const std::string& sender) {
    std::lock_guard lock(mutex);
    // operator[] gives an empty list for a sender that never echoed.
    return echoes[sender];
  }
  // Each Reply is a copy of the one the handler got; calling it answers that held call.
  std::vector<std::pair<std::string, xpc::Reply<std::string>>> heldCalls() {
    std::lock_guard lock(mutex);
    return held;
  }
  // Empties the list, so a later round's count of held calls starts again at zero.
  std::vector<std::pair<std::string, xpc::Reply<std::string>>> takeHeldCalls() {
    std::lock_guard lock(mutex);
    return std::exchange(held, {});
  }
  // Notifies so a delegate waiting on a held first verdict rechecks the flag.
  void setHoldFirstVerdict(bool hold) {
    std::lock_guard lock(mutex);
    holdFirstVerdict = hold;
    changed.notify_all();
  }
  // Lets a "gate" call with this text finish.
  void open(const std::string& text) {
    std::lock_guard lock(mutex);
    opened.insert(text);
    changed.notify_all();
  }
  // Texts of gate calls whose handlers are currently blocked.
  std::set<std::string> running() {
    std::lock_guard lock(mutex);
    return inGate;
  }
  // Gate texts in the order their handlers got through.
  std::vector<std::string> finished() {
    std::lock_guard lock(mutex);
    return passed;
  }

  const Decide decide;

 private:
  xpc::Interface interface(bool briefHandlers) {
    // Name, object path, then the method list, filled below.
    xpc::Interface result{xpctest::kInterface, xpctest::kPath, {}};
    result.briefHandlers = briefHandlers;
    // Records the text under the sender's unique name before replying, so once the client has the
    // reply, echoedBy already lists it.
    result.methods.push_back(xpc::method<std::string>("echo", xpc::returns<std::string>,
                                                      [this](xpc::Reply<std::string> reply, std::string text) {
                                                        ++handled;
                                                        {
                                                          std::lock_guard lock(mutex);
                                                          echoes[reply.peer().uniqueName].push_back(text);
                                                        }
                                                        reply(text);
                                                      }));
    // Answered by the test, later and from elsewhere.
    result.methods.push_back(xpc::method<std::string>("hold", xpc::returns<std::string>,
                                                      [this](xpc::Reply<std::string> reply, std::string text) {
                                                        ++handled;
                                                        std::lock_guard lock(mutex);
                                                        held.emplace_back(text, reply);
                                                      }));
    // Runs until the test opens it; marked as waiting among brief handlers.
    result.methods.push_back(xpc::method<std::string>(
        "gate", xpc::returns<std::string>, [this](xpc::Reply<std::string> reply, std::string text) {
          // Marks the text as running, then waits on the shared condition variable until
          // open(text) or 10 s pass, and only then replies.
          ++handled;
          std::unique_lock lock(mutex);
          inGate.insert(text);
          changed.wait_for(lock, 10s, [&] { return opened.count(text) > 0; });
          inGate.erase(text);
          passed.push_back(text);
          lock.unlock();
          reply(text);
        }));
    // back() is gate, pushed just above.
    result.methods.back().waits = true;
    // Like echo, but its sender is checked again before each call.
    result.methods.push_back(xpc::method<std::string>("change", xpc::returns<std::string>,
                                                      [this](xpc::Reply<std::string> reply, std::string text) {
                                                        ++handled;
                                                        reply(text);
                                                      }));
    // back() is change; a checked method makes the listener re-run the sender's Verdict check
    // before each call.
    result.methods.back().checked = true;
    // Replies with a fixed string that the tests expect the bus to refuse, giving errors::failed
    // at the caller.
    result.methods.push_back(xpc::method<>("garbled", xpc::returns<std::string>,
                                           [](xpc::Reply<std::string> reply) { reply(std::string("\xff\xfe")); }));
    // Fails with the caller's text as the error name, so a test can see which names reach the
    // caller unchanged.
    result.methods.push_back(xpc::method<std::string>(
        "refuse", xpc::returns<>, [](xpc::Reply<> reply, std::string name) { reply.fail(name, "refused"); }));
    using OptionalText = xpc::Optional<std::string>;
    // Echoes a present bool with an empty second value, and answers an empty bool with the text
    // "no value".
    result.methods.push_back(xpc::method<xpc::Optional<bool>>(
        "maybe", xpc::returns<xpc::Optional<bool>, OptionalText>,
        [this](xpc::Reply<xpc::Optional<bool>, OptionalText> reply, xpc::Optional<bool> value) {
          ++handled;
          if (value) {
            reply(value, std::nullopt);
          } else {
            reply(std::nullopt, std::string("no value"));
          }
        }));
    return result;
  }

  // Guards every field below; the handlers and the delegate run on listener threads while the test
  // reads through the accessors.
  std::mutex mutex;
  // One condition variable serves both the held first verdict and the gate openings; every change
  // notifies all.
  std::condition_variable changed;
  std::vector<xpc::Peer> asked;
  bool holdFirstVerdict = false;
  std::map<std::string, std::vector<std::string>> echoes;
  // Unanswered hold calls, with their texts, in arrival order.
  std::vector<std::pair<std::string, xpc::Reply<std::string>>> held;
  std::set<std::string> opened, inGate;
  std::vector<std::string> passed;

 public:
  // Last, so that it goes first: its threads use all of the above.
  xpc::Listener listener;
};

// Gives each test its own PrivateBus; the test that needs a silent bus uses plain TEST instead.
class XpcTest : public ::testing::Test {
 protected:
  PrivateBus bus;
};

// --- admission --------------------------------------------------------------

TEST_F(XpcTest, DelegateIsAskedOncePerSenderWithItsCredentialsAndAgainForANewOne) {
  // Accepts every sender.
  Server server;
  // A pointer, so this client can be destroyed mid-test to make it leave the bus.
  auto first = std::make_unique<Watched>();
  // Three calls from one sender should cause one question to the delegate.
  for (const char* text : {"one", "two", "three"}) EXPECT_EQ(echoed(**first, text), text);
  Watched second;
  EXPECT_EQ(echoed(*second, "four"), "four");

  auto peers = server.peersAsked();
  // One question per sender: first and second.
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_NE(peers[0].uniqueName, peers[1].uniqueName);
  for (const auto& peer : peers) {
    // Unique bus names start with ':' under D-Bus naming rules.
    EXPECT_EQ(peer.uniqueName.front(), ':');
    // Both clients live in this process, so the reported credentials are this process's.
    EXPECT_EQ(peer.pid, getpid());
    EXPECT_EQ(peer.uid, getuid());
  }
  EXPECT_EQ(server.listener.senderCount(), 2u);

  // Leaving the bus forgets the verdict; whoever comes next is asked.
  first.reset();
  // Waits until the listener has seen the first client go.
  EXPECT_TRUE(eventually([&] { return server.listener.senderCount() == 1; }));
  Watched third;
  EXPECT_EQ(echoed(*third, "five"), "five");
  // The third sender is new, so the delegate was asked a third time.
  EXPECT_EQ(server.peersAsked().size(), 3u);
}

TEST_F(XpcTest, RejectedSenderGetsAccessDeniedAndItsConnectionIsInvalidated) {
  // Refuses every sender.
  Server server([](const xpc::Peer&) { return false; });
  Watched client;
  auto outcome = await<std::string>(*client, "echo", std::string("hi"));
  EXPECT_EQ(outcome.errorName(), xpc::errors::accessDenied);
  EXPECT_FALSE(outcome.reply);
  // The refused call never reached a handler.
  EXPECT_EQ(server.handled, 0);
  // The refusal invalidates the client exactly once.
  EXPECT_TRUE(eventually([&] { return *client.invalidations == 1; }));
  // A call on the invalidated connection fails with connectionInvalid, and the delegate is not
  // asked again (still one peer below).
  EXPECT_EQ(await<std::string>(*client, "echo", std::string("again")).errorName(), xpc::errors::connectionInvalid);
  EXPECT_EQ(server.peersAsked().size(), 1u);
}

// The delegate sees the caller's real process and user, and decides by them.
TEST_F(XpcTest, DelegateJudgesAnotherProcessByItsUser) {
  // Accepts only root.
  Server server([](const xpc::Peer& peer) { return peer.uid == 0; });
  struct Case {
    uid_t uid;
    std::string expected;
  };
  TempDir dir;
  // Root gets the reply; the unprivileged user gets accessDenied. rfind(expected, 0) == 0 checks
  // that the output begins with the expected text.
  for (const Case& c :
       {Case{0, "reply hi"}, Case{unprivilegedUid(), "error " + std::string(xpc::errors::accessDenied)}}) {
    SCOPED_TRACE(c.uid);
    const auto output = dir / ("out-" + std::to_string(c.uid));
    // The helper process makes one call as the case's user and writes its outcome to output.
    Process client({.args = {XPC_TEST_PEER, "call", kService, "hi"}, .uid = c.uid, .output = output});
    const pid_t pid = client.pid();
    EXPECT_TRUE(client.wait(10s).has_value());
    EXPECT_EQ(readFile(output).rfind(c.expected, 0), 0u) << readFile(output);
    auto peers = server.peersAsked();
    ASSERT_FALSE(peers.empty());
    // The delegate saw the child's own pid and uid, not this test process's.
    EXPECT_EQ(peers.back().pid, pid);
    EXPECT_EQ(peers.back().uid, c.uid);
  }
  // Only root's call was handled.
  EXPECT_EQ(server.handled, 1);
}

// Checked calls repeat the sender's check first; once it fails, that call
// is refused and the sender with it, whichever thread runs them: its later
// calls get no answer (waited for briefly).
TEST_F(XpcTest, AVerdictsCheckRunsBeforeEachCheckedCallAndOnceItFailsTheSenderIsRefused) {
  // Runs once with handlers on each sender's queue and once with brief handlers on the bus thread.
  for (const bool brief : {false, true}) {
    SCOPED_TRACE(brief ? "handlers on the bus thread" : "handlers on the sender's queue");
    std::atomic<int> checks{0};
    std::atomic<bool> valid{true};
    // Every sender is accepted with a check that counts its runs and answers whatever valid holds.
    Server server(
        [&](const xpc::Peer&) {
          return xpc::Verdict::acceptedWithCheck([&] {
            ++checks;
            return valid.load();
          });
        },
        kService, brief);
    // A bare connection, which stays usable after an error.
    auto bus = sdbus::createSystemBusConnection();
    auto proxy = sdbus::createProxy(*bus, kService, xpctest::kPath);
    // Sends the method name as the argument, so echo and change answer with their own name; on an
    // error it returns the error's name instead.
    auto call = [&](const std::string& method, std::chrono::milliseconds wait = std::chrono::seconds(25)) {
      try {
        std::string answer;
        proxy->callMethod(method)
            .onInterface(xpctest::kInterface)
            .withTimeout(wait)
            .withArguments(method)
            .storeResultsTo(answer);
        return answer;
      } catch (const sdbus::Error& e) {
        return e.getName();
      }
    };
    EXPECT_EQ(call("echo"), "echo");
    // echo is not checked, so the check has not run.
    EXPECT_EQ(checks, 0);
    EXPECT_EQ(call("change"), "change");
    // The first change call ran the check once.
    EXPECT_EQ(checks, 1);
    valid = false;
    // The check now fails, so change is refused.
    EXPECT_EQ(call("change"), xpc::errors::accessDenied);
    // After the refusal the sender gets no answer at all; the short timeout turns that into the
    // bus's Timeout error.
    EXPECT_EQ(call("echo", std::chrono::milliseconds(500)), "org.freedesktop.DBus.Error.Timeout");
    // Still two: the refused sender's echo did not run the check again.
    EXPECT_EQ(checks, 2);
    // The first echo and the first change.
    EXPECT_EQ(server.handled, 2);
  }
}

// The bus daemon tells which process made each connection; a process holds
// the ones it made, and one that made none is no sender.
TEST_F(XpcTest, APeerHoldsTheConnectionsItMadeAndAProcessThatMadeNoneIsNoSender) {
  Server server;
  Watched client;
  ASSERT_EQ(echoed(*client, "hi"), "hi");
  // The only peer asked, the client above.
  const xpc::Peer peer = server.peersAsked().at(0);
  // The daemon's pid, which holdsItsConnections uses for its check.
  EXPECT_GT(peer.busPid, 0);
  std::string why;
  // why is set to a reason when the check fails.
  EXPECT_TRUE(xpc::holdsItsConnections(peer, &why)) << why;

  // A process that never connects to the bus.
  Process idle({.args = {"/bin/sleep", "30"}});
  xpc::Peer stranger = peer;
  stranger.pid = idle.pid();
  EXPECT_FALSE(xpc::holdsItsConnections(stranger, &why));
  // The same peer with the sleeping process's pid fails with this exact reason.
  EXPECT_EQ(why, "the bus holds no connection made by the process");
  // Without a daemon pid the check fails as well.
  stranger.busPid = 0;
  EXPECT_FALSE(xpc::holdsItsConnections(stranger, &why));
}

// A connection its process has closed is no one else's, though the bus lists
// it until it has read the close. It refuses while the daemon holds it, and
// passes once the daemon has let go of it, flagged so that the listener asks
// the bus whether the sender is still there.
TEST_F(XpcTest, AConnectionItsProcessClosedPassesOnceTheBusHasLetGoOfIt) {
  Server server;
  Watched client;
  ASSERT_EQ(echoed(*client, "hi"), "hi");
  const xpc::Peer peer = server.peersAsked().at(0);
  ASSERT_GT(peer.busPid, 0);
  // A second connection from this process, to be closed while the daemon cannot notice.
  auto earlier = sdbus::createSystemBusConnection();
  // Stopped, the daemon cannot see the close.
  ASSERT_EQ(kill(peer.busPid, SIGSTOP), 0);
  // Resumes the daemon on every way out of the test, including a failed ASSERT, so it is never
  // left stopped.
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{peer.busPid};
  // Closes the connection while the daemon is stopped, so the daemon still lists it.
  earlier.reset();

  std::string why;
  // Without the third argument the closed but still listed connection makes the check fail.
  EXPECT_FALSE(xpc::holdsItsConnections(peer, &why));
  EXPECT_EQ(why, "a connection the process made has been closed");
  // Set by holdsItsConnections when it passed by letting a closed connection through.
  bool closedIgnored = false;
  // Resumes the daemon after 100 ms; the check below is expected to pass only once the daemon has
  // let the closed connection go.
  std::thread resumeSoon([&] {
    std::this_thread::sleep_for(100ms);
    kill(peer.busPid, SIGCONT);
  });
  EXPECT_TRUE(xpc::holdsItsConnections(peer, &why, &closedIgnored)) << why;
  EXPECT_TRUE(closedIgnored);
  resumeSoon.join();
  // Gone from the bus, it is not looked at any more.
  EXPECT_TRUE(xpc::holdsItsConnections(peer, &why, &closedIgnored)) << why;
  // The connection is no longer listed, so nothing had to be let through.
  EXPECT_FALSE(closedIgnored);
}

TEST_F(XpcTest, AVerdictAwaitingTheBusServesTheSenderOnceTheBusConfirms) {
  // Accepts with a check that always passes, and asks the listener to serve only after the bus
  // confirms the sender.
  Server server([](const xpc::Peer&) {
    xpc::Verdict verdict = xpc::Verdict::acceptedWithCheck([] { return true; });
    verdict.onceTheBusConfirms();
    return verdict;
  });
  Watched client;
  // Plain calls are served once confirmed.
  for (const char* text : {"one", "two"}) EXPECT_EQ(echoed(*client, text), text);
  // A checked call is served too, with its reply intact.
  EXPECT_EQ(await<std::string>(*client, "change", std::string("three")).reply, std::make_tuple(std::string("three")));
}

// Admissions of one user run at most two at a time, so that many new senders
// of one user, however slow to judge, leave another user's admission free.
TEST_F(XpcTest, OneUsersManyNewSendersDoNotHoldUpAnotherUsersAdmission) {
  // Another user's senders are the slow ones; this process's user is the one that must not wait.
  const uid_t other = unprivilegedUid();
  std::mutex mutex;
  std::condition_variable changed;
  // judging counts the other user's admissions in progress; most keeps the highest count seen.
  int judging = 0, most = 0;
  bool release = false;
  Server server([&](const xpc::Peer& peer) {
    // This process's user is accepted at once.
    if (peer.uid != other) return xpc::Verdict(true);
    std::unique_lock lock(mutex);
    most = std::max(most, ++judging);
    changed.notify_all();
    // Blocks each of the other user's admissions until release, or up to 20 s, then refuses.
    changed.wait_for(lock, 20s, [&] { return release; });
    --judging;
    return xpc::Verdict(false);
  });
  TempDir dir;
  std::vector<std::unique_ptr<Process>> senders;
  // Eight new senders of the other user, each a separate process making one call.
  for (int i = 0; i < 8; ++i) {
    senders.push_back(std::make_unique<Process>(Process::Options{
        .args = {XPC_TEST_PEER, "call", kService, "hi"}, .uid = other, .output = dir / std::to_string(i)}));
  }
  {
    std::unique_lock lock(mutex);
    // Waits until two admissions are blocked, the most the listener runs for one user.
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return judging == 2; }));
  }
  Watched client;
  // This user's admission still goes through while the other user's two are blocked.
  EXPECT_EQ(echoed(*client, "mine"), "mine");
  {
    std::lock_guard lock(mutex);
    // Only two of the eight were ever judged at once; the other six waited.
    EXPECT_EQ(most, 2);
    release = true;
  }
  // Notifies after leaving the lock so the woken judges can take it at once.
  changed.notify_all();
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(senders[i]->wait(20s).has_value());
    // Every one of the eight is refused once released.
    EXPECT_EQ(readFile(dir / std::to_string(i)).rfind("error " + std::string(xpc::errors::accessDenied), 0), 0u);
  }
  // Still two: the six waiting admissions never ran more than two at a time.
  EXPECT_EQ(most, 2);
}

// A slow verdict holds back that sender's calls, in order, and nobody else's.
TEST_F(XpcTest, CallsWaitInOrderForAPendingVerdictWhileOthersGoOn) {
  Server server;
  // The first sender's verdict waits until the test lets it go.
  server.setHoldFirstVerdict(true);
  Watched slow;
  std::atomic<int> answered{0};
  std::vector<std::string> sent;
  // All twenty calls are sent before the verdict is known.
  for (int i = 0; i < 20; ++i) {
    sent.push_back(std::to_string(i));
    (*slow).call<std::string>(
        "echo", [&](std::string) { ++answered; }, [](const xpc::Error&) {}, sent.back());
  }
  // Only the slow sender has been asked, and its verdict is held.
  ASSERT_TRUE(eventually([&] { return server.peersAsked().size() == 1; }));

  Watched other;
  // A second sender is admitted and served while the first verdict is held.
  EXPECT_EQ(echoed(*other, "meanwhile"), "meanwhile");
  // None of the slow sender's calls ran before its verdict.
  EXPECT_EQ(answered, 0);

  server.setHoldFirstVerdict(false);
  EXPECT_TRUE(eventually([&] { return answered == 20; }));
  // Once released, the twenty calls ran in the order they were sent.
  EXPECT_EQ(server.echoedBy(server.peersAsked()[0].uniqueName), sent);
  EXPECT_EQ(server.peersAsked().size(), 2u);
}

// --- queues and replies -----------------------------------------------------

// Also among brief handlers, which the bus thread may run itself: a method
// marked as waiting runs on its sender's queue, so that another sender is
// served meanwhile, and the sender's brief calls behind it wait their turn.
TEST_F(XpcTest, OneSendersCallsRunInOrderWhileSendersRunTogether) {
  for (const bool brief : {false, true}) {
    SCOPED_TRACE(brief ? "brief handlers" : "handlers on queues");
    // Each round has its own name.
    const std::string name = brief ? kService + std::string("Brief") : kService;
    Server server([](const xpc::Peer&) { return true; }, name, brief);
    Watched a(name), b(name), c(name);
    std::mutex mutex;
    std::vector<std::string> replies;
    // Any error fails the test; replies from all connections go to one shared list.
    auto send = [&](xpc::Connection& connection, const std::string& method, const std::string& text) {
      connection.call<std::string>(
          method,
          [&](std::string reply) {
            std::lock_guard lock(mutex);
            replies.push_back(reply);
          },
          [](const xpc::Error& e) { ADD_FAILURE() << e.message; }, text);
    };
    // a sends two gates and an echo, b one gate, so a's calls must run one after another while b
    // runs beside them.
    send(*a, "gate", "a1");
    send(*a, "gate", "a2");
    send(*a, "echo", "a3");
    send(*b, "gate", "b1");

    // a1 and b1 run together; a2 waits behind a1 on a's queue.
    ASSERT_TRUE(eventually([&] { return server.running() == std::set<std::string>{"a1", "b1"}; }));
    // A third sender is served while two gates block.
    EXPECT_EQ(echoed(*c, "c1"), "c1");
    server.open("a2");  // may not start before a1 is through
    server.open("b1");
    // Only b1 can finish, since a2 has not started.
    ASSERT_TRUE(eventually([&] { return server.finished().size() == 1; }));
    EXPECT_EQ(server.running(), std::set<std::string>{"a1"});
    server.open("a1");
    // a1, a2, a3 and b1 all answered.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return replies.size() == 4;
    }));
    // a2 finished after a1 though it was opened first.
    EXPECT_EQ(server.finished(), (std::vector<std::string>{"b1", "a1", "a2"}));
    // Each connection's replies come in order; two connections' in any.
    std::lock_guard lock(mutex);
    // Drops b's reply, leaving a's replies, which must keep their order.
    std::erase(replies, "b1");
    EXPECT_EQ(replies, (std::vector<std::string>{"a1", "a2", "a3"}));
  }
}

TEST_F(XpcTest, RepliesSentLaterFromManyThreadsAtOnceAllArrive) {
  Server server;
  constexpr int kClients = 4;
  constexpr int kCallsEach = 100;  // the bus admits 128 calls in flight per client
  constexpr int kThreads = 16;
  std::vector<std::unique_ptr<Watched>> clients;
  for (int c = 0; c < kClients; ++c) clients.push_back(std::make_unique<Watched>());
  std::mutex mutex;
  std::map<std::string, std::string> replies;
  std::atomic<int> errors{0};

  // Several rounds: a reply that touches the bus off its thread shows only now and then.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    for (int c = 0; c < kClients; ++c) {
      for (int i = 0; i < kCallsEach; ++i) {
        // Unique per round, client and index, such as "2-1-37", so each reply can be matched to
        // its call.
        const std::string text = std::to_string(round) + "-" + std::to_string(c) + "-" + std::to_string(i);
        (**clients[c])
            .call<std::string>(
                "hold",
                [&, text](std::string reply) {
                  std::lock_guard lock(mutex);
                  replies[text] = reply;
                },
                [&](const xpc::Error&) { ++errors; }, text);
      }
    }
    // All four hundred calls are held at the server.
    ASSERT_TRUE(eventually([&] { return server.heldCalls().size() == kClients * kCallsEach; }));
    // The listener counts each held call as unanswered.
    EXPECT_EQ(server.listener.unansweredCount(), static_cast<size_t>(kClients * kCallsEach));

    // Taking them empties the server's list, so the next round's wait counts only its own calls.
    auto held = server.takeHeldCalls();
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    // Sixteen threads spin on go so they answer at the same moment; thread t answers calls t,
    // t+16, t+32, and so on.
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        while (!go) std::this_thread::yield();
        for (size_t i = t; i < held.size(); i += kThreads) held[i].second(held[i].first + "!");
      });
    }
    go = true;
    for (auto& thread : threads) thread.join();

    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      // replies accumulates across rounds: after round 1 it should hold 2 × 4 × 100 = 800 entries.
      return replies.size() == static_cast<size_t>((round + 1) * kClients * kCallsEach);
    }));
    EXPECT_EQ(errors, 0);
    // Every answer was sent, so nothing is left unanswered.
    EXPECT_EQ(server.listener.unansweredCount(), 0u);
  }
  // Every reply carries its own call's text plus "!".
  for (const auto& [text, reply] : replies) EXPECT_EQ(reply, text + "!");
}

// Brief handlers and callbacks may run on the bus threads themselves; each
// sender's calls and each connection's replies still come one at a time, in
// order.
TEST_F(XpcTest, BriefHandlersAndCallbacksKeepTheirOrder) {
  Server server([](const xpc::Peer&) { return true; }, kService, /*briefHandlers=*/true);
  constexpr int kCalls = 100;  // the bus admits 128 calls in flight per client
  Watched a, b;
  std::mutex mutex;
  // Keyed by connection, so each connection's replies can be checked for order on their own.
  std::map<xpc::Connection*, std::vector<std::string>> replies;
  for (int i = 0; i < kCalls; ++i) {
    // Alternates the two clients, so their calls interleave on the bus.
    for (Watched* client : {&a, &b}) {
      xpc::Connection* connection = client->connection.get();
      connection->call<std::string>(
          "echo",
          [&, connection](std::string text) {
            std::lock_guard lock(mutex);
            replies[connection].push_back(text);
          },
          [](const xpc::Error& e) { ADD_FAILURE() << e.message; }, std::to_string(i));
    }
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return replies[a.connection.get()].size() == kCalls && replies[b.connection.get()].size() == kCalls;
  }));
  std::vector<std::string> expected;
  for (int i = 0; i < kCalls; ++i) expected.push_back(std::to_string(i));
  std::lock_guard lock(mutex);
  EXPECT_EQ(replies[a.connection.get()], expected);
  EXPECT_EQ(replies[b.connection.get()], expected);
  const auto senders = server.peersAsked();
  ASSERT_EQ(senders.size(), 2u);
  // The server also ran each sender's calls in the order sent.
  for (const auto& sender : senders) EXPECT_EQ(server.echoedBy(sender.uniqueName), expected);
}

// A callback run by the connection's own bus thread may end the connection.
TEST_F(XpcTest, AReplyCallbackMayDropTheLastReferenceToItsConnection) {
  Server server([](const xpc::Peer&) { return true; }, kService, /*briefHandlers=*/true);
  for (int round = 0; round < 5; ++round) {
    // The callback holds the outer pointer and resets the inner one, dropping the connection's
    // last reference from its own callback while holder stays alive in the capture.
    auto holder = std::make_shared<std::shared_ptr<xpc::Connection>>(
        std::make_shared<xpc::Connection>(kService, xpctest::kPath, xpctest::kInterface));
    auto done = std::make_shared<dispatch::Semaphore>();
    // Valid only until the callback resets the inner pointer.
    xpc::Connection& connection = **holder;
    connection.call<std::string>(
        "echo",
        [holder, done](std::string) {
          holder->reset();
          done->signal();
        },
        [done](const xpc::Error& e) {
          ADD_FAILURE() << e.message;
          done->signal();
        },
        std::string("bye"));
    ASSERT_TRUE(done->wait(dispatch::after(10s)));
  }
  // The server still serves a new client afterwards.
  Watched after;
  EXPECT_EQ(echoed(*after, "still here"), "still here");
}

namespace {

// Makes every connection of this process to the bus at `address` take at
// most about `bytes` at once; answers the largest send buffer found after.
size_t limitBusSockets(const std::string& address, int bytes) {
  // "unix:path=PATH,guid=…"
  const size_t start = address.find("path=") + 5;
  // The socket path between "path=" and the next comma.
  const std::string path = address.substr(start, address.find(',', start) - start);
  size_t largest = 0;
  // Walks every open descriptor of this process; each entry's name is the descriptor number.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_un peer{};
    socklen_t length = sizeof peer;
    // Skips descriptors that are not connected unix sockets, or whose peer is not the bus socket.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sun_family != AF_UNIX ||
        path != peer.sun_path)
      continue;
    int size = 0;
    socklen_t sizeLength = sizeof size;
    // Sets the send buffer, then reads back what the kernel granted, which on Linux is usually
    // double the request; any failure returns 0, which the caller treats as failure.
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0 ||
        getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &sizeLength) != 0)
      return 0;
    largest = std::max(largest, static_cast<size_t>(size));
  }
  return largest;
}

}  // namespace

// Calls and answers are sent by the threads that make them; what the socket
// does not take at once the loop writes later, in order, also while it had
// nothing else to do.
//
// sd-bus asks for socket buffers of 8 MiB, so a message would have to be
// larger than 16 MiB to be larger than its socket takes at once, and the
// sanitizer build cannot carry that in time: sd-bus grows its read buffer
// with realloc() for every read of the bus's ~200 KiB chunks, and
// AddressSanitizer's realloc always moves, so a 20 MiB message cost some 100
// copies of itself (2 GiB) on each side. The test therefore makes the
// sockets of its connections small, and sends messages a few times larger.
TEST_F(XpcTest, MessagesLargerThanTheSocketTakesAtOnceArriveWhole) {
  Server server;
  Watched client;
  // The first echo makes sure the client's and server's bus connections exist before their sockets
  // are limited.
  ASSERT_EQ(echoed(*client, "first"), "first");
  // Asks for 64 KiB per socket.
  const size_t socketTakes = limitBusSockets(bus.address(), 64 << 10);
  ASSERT_GT(socketTakes, 0u);
  ASSERT_LE(socketTakes, size_t{256} << 10);
  // E.g. if 128 KiB was granted, each message is 1 MiB, eight times what one send can take.
  const size_t large = 8 * socketTakes;
  for (const char fill : {'a', 'b'}) {
    const std::string text(large, fill);
    // EXPECT_TRUE on the comparison, so a failure does not print megabytes of text.
    EXPECT_TRUE(echoed(*client, text) == text);
  }
  constexpr int kThreads = 2;
  std::vector<std::thread> threads;
  std::atomic<int> whole{0};
  for (int t = 0; t < kThreads; ++t) {
    // Two threads send large messages on one connection at the same time, filled with 'c' and 'd'.
    threads.emplace_back([&, t] {
      const std::string text(large, static_cast<char>('c' + t));
      if (echoed(*client, text) == text) ++whole;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(whole, kThreads);
  // No large message broke the connection.
  EXPECT_EQ(*client.invalidations, 0);
}

// A call never waits for the bus: connecting is the loop's, and a bus that
// never answers holds up nobody who calls.
TEST(XpcConnection, ACallOnASilentBusDoesNotHoldUpTheCaller) {
  SilentBus silent;
  // Points the system bus at the silent bus for this test's scope.
  testsupport::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", silent.address());
  Watched client;
  // Has no error handler; the test looks only at how long the call takes to return.
  auto call = [&] {
    (*client).call<std::string>(
        "echo", [](std::string) {}, nullptr, std::string("x"));
  };
  auto start = std::chrono::steady_clock::now();
  call();
  // The first call returns at once though the bus has not answered.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // Nor while the loop is stuck connecting.
  ASSERT_TRUE(eventually([&] { return silent.hasCaller(); }));
  start = std::chrono::steady_clock::now();
  // Two more calls also return at once while the loop is blocked connecting.
  for (int i = 0; i < 2; ++i) call();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // The loop still waits for the bus; this ends that, and fails the calls.
  silent.close();
  // Closing the silent bus ends the connect attempt and invalidates the client once.
  EXPECT_TRUE(eventually([&] { return *client.invalidations == 1; }, 10s));
}

TEST_F(XpcTest, OnlyTheFirstAnswerIsSentAndALeftSendersCallsAreDropped) {
  Server server;
  auto client = std::make_unique<Watched>();
  // Admits the sender before the held calls.
  auto first = await<std::string>(**client, "echo", std::string("x"));
  std::atomic<int> replies{0};
  (**client).call<std::string>(
      "hold", [&](std::string) { ++replies; }, [](const xpc::Error&) {}, std::string("a"));
  (**client).call<std::string>(
      "hold", [&](std::string) { ++replies; }, [](const xpc::Error&) {}, std::string("b"));
  // Both hold calls reached the server.
  ASSERT_TRUE(eventually([&] { return server.heldCalls().size() == 2; }));

  auto held = server.heldCalls();
  // Only the first of these three answers to call "a" reaches the client; the rest are ignored.
  held[0].second("once");
  held[0].second("twice");
  held[0].second.fail(xpc::errors::failed, "thrice");
  // Exactly one reply arrived.
  ASSERT_TRUE(eventually([&] { return replies == 1; }));
  // Call "b" is still unanswered.
  EXPECT_EQ(server.listener.unansweredCount(), 1u);

  // Destroying the client makes it leave the bus; the listener then drops its sender and its
  // unanswered call.
  client.reset();
  EXPECT_TRUE(eventually([&] { return server.listener.unansweredCount() == 0 && server.listener.senderCount() == 0; }));
  held[1].second("too late");  // goes nowhere
  Watched next;
  // Answering the dropped call did not disturb the listener.
  EXPECT_EQ(echoed(*next, "still here"), "still here");
}

TEST_F(XpcTest, OptionalValuesTravelAsArraysOfAtMostOneElement) {
  Server server;
  Watched client;
  using Result = std::tuple<xpc::Optional<bool>, xpc::Optional<std::string>>;
  struct Case {
    xpc::Optional<bool> sent;
    Result expected;
  };
  // true and false come back with an empty text; an empty value comes back with the text "no
  // value".
  for (const Case& c : {Case{true, {true, std::nullopt}}, Case{false, {false, std::nullopt}},
                        Case{std::nullopt, {std::nullopt, std::string("no value")}}}) {
    auto outcome = await<xpc::Optional<bool>, xpc::Optional<std::string>>(*client, "maybe", c.sent);
    ASSERT_TRUE(outcome.reply) << outcome.errorName();
    EXPECT_EQ(*outcome.reply, c.expected);
  }
}

// --- hostile input ------------------------------------------------------------

TEST_F(XpcTest, MalformedCallsAndRepliesGetClearErrorsAndHarmNothing) {
  Server server;
  Watched client;
  struct Case {
    const char* what;
    // Each case sends one bad call and returns its outcome as text-typed, whatever the reply type
    // was.
    std::function<Outcome<std::string>(xpc::Connection&)> send;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"a number where text is expected", [](xpc::Connection& c) { return await<std::string>(c, "echo", int32_t{5}); },
       xpc::errors::invalidArgs},
      {"no argument at all", [](xpc::Connection& c) { return await<std::string>(c, "echo"); },
       xpc::errors::invalidArgs},
      {"an extra argument",
       [](xpc::Connection& c) { return await<std::string>(c, "echo", std::string("a"), std::string("b")); },
       xpc::errors::invalidArgs},
      {"an unknown method", [](xpc::Connection& c) { return await<std::string>(c, "reboot", std::string("now")); },
       "org.freedesktop.DBus.Error.UnknownMethod"},
      {"an optional of two elements",
       [](xpc::Connection& c) {
         // An optional travels as an array, so a two-element array is not a valid optional.
         return await<std::string>(c, "maybe", std::vector<bool>{true, false});
       },
       xpc::errors::invalidArgs},
      {"a reply of another type than expected",
       [](xpc::Connection& c) {
         // The server handles this echo and replies with text; the client expects a number, so the
         // error comes from decoding the reply.
         auto outcome = await<int32_t>(c, "echo", std::string("text"));
         // Keeps only the error, as the reply's type differs from the cases' shared type.
         return Outcome<std::string>{std::nullopt, outcome.error};
       },
       xpc::errors::invalidArgs},
      {"text that is not UTF-8",
       [](xpc::Connection& c) { return await<std::string>(c, "echo", std::string("\xff\xfe")); },
       xpc::errors::invalidArgs},
      {"a reply the bus cannot carry", [](xpc::Connection& c) { return await<std::string>(c, "garbled"); },
       xpc::errors::failed},
  };
  // After each bad call the same connection must still serve an ordinary echo.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto outcome = c.send(*client);
    EXPECT_FALSE(outcome.reply);
    EXPECT_EQ(outcome.errorName(), c.expected);
    EXPECT_EQ(echoed(*client, "fine"), "fine");
  }
  // None of the bad calls invalidated the client.
  EXPECT_FALSE((*client).isInvalidated());
  EXPECT_EQ(*client.invalidations, 0);
  // The fine echoes, and the echo whose reply was mistyped.
  EXPECT_EQ(server.handled, static_cast<int>(cases.size()) + 1);
}

TEST_F(XpcTest, AHandlersErrorReachesTheCallerAndAnUnfitNameBecomesFailed) {
  Server server;
  Watched client;
  struct Case {
    std::string name;
    std::string expected;
  };
  // Only the first name is a valid D-Bus error name; the others have spaces, a single element, an
  // element starting with a digit, an empty element, a trailing dot, or nothing at all, and reach
  // the caller as errors::failed.
  for (const Case& c : {Case{"org.kalvento.Error.Refused", "org.kalvento.Error.Refused"},
                        Case{"not a name", xpc::errors::failed}, Case{"Refused", xpc::errors::failed},
                        Case{"org.kalvento.9Lives", xpc::errors::failed}, Case{"org..kalvento", xpc::errors::failed},
                        Case{"org.kalvento.", xpc::errors::failed}, Case{"", xpc::errors::failed}}) {
    SCOPED_TRACE(c.name);
    auto outcome = await<>(*client, "refuse", c.name);
    EXPECT_FALSE(outcome.reply);
    EXPECT_EQ(outcome.errorName(), c.expected);
  }
  // Refusals leave the connection usable.
  EXPECT_EQ(echoed(*client, "still served"), "still served");
  EXPECT_FALSE((*client).isInvalidated());
}

TEST_F(XpcTest, AFloodFromARejectedSenderDoesNotHoldUpAnAcceptedOne) {
  // Accepts only this process, so the flooding helper is refused.
  Server server([](const xpc::Peer& peer) { return peer.pid == getpid(); });
  // A helper process that keeps calling the service.
  Process flood({.args = {XPC_TEST_PEER, "flood", kService}});
  // The flood has reached the delegate.
  ASSERT_TRUE(eventually([&] { return !server.peersAsked().empty(); }));

  Watched client;
  // Fifty calls from the accepted client all answered while the flood goes on.
  for (int i = 0; i < 50; ++i) {
    const std::string text = "call " + std::to_string(i);
    ASSERT_EQ(echoed(*client, text), text);
  }
  // The flood ran throughout the fifty calls.
  EXPECT_TRUE(flood.running());
  EXPECT_EQ(server.handled, 50);
  // The flooding sender was asked once despite its many calls.
  EXPECT_EQ(server.peersAsked().size(), 2u);
}

// --- the listener's name ----------------------------------------------------

TEST_F(XpcTest, ResumeSaysClearlyWhyTheNameCouldNotBeHad) {
  // Holds kService, so a second listener cannot own it.
  Server owner;
  {
    xpc::Listener second(kService, xpc::Interface{xpctest::kInterface, xpctest::kPath, {}});
    try {
      second.resume();
      ADD_FAILURE() << "a second owner of the name";
    } catch (const xpc::Exception& e) {
      // The error names the reason and its message names the service.
      EXPECT_EQ(e.error().name, xpc::errors::nameNotAcquired);
      EXPECT_NE(e.error().message.find(kService), std::string::npos) << e.error().message;
    }
  }
  // Points the bus address at a path with no socket.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  xpc::Listener noBus("org.kalvento.XpcTest.Other", xpc::Interface{xpctest::kInterface, xpctest::kPath, {}});
  try {
    noBus.resume();
    ADD_FAILURE() << "a listener without a bus";
  } catch (const xpc::Exception& e) {
    // No bus at that address gives noServer.
    EXPECT_EQ(e.error().name, xpc::errors::noServer);
  }
}

// --- interruption and invalidation ------------------------------------------

TEST_F(XpcTest, KilledServiceInterruptsAndTheNextCallStartsItAgain) {
  // Without the test's address the service must find its bus as a started service does.
  bus.addService(kService, std::string("/usr/bin/env -u DBUS_SYSTEM_BUS_ADDRESS -u DBUS_SESSION_BUS_ADDRESS ") +
                               XPC_TEST_PEER + " serve " + kService);
  // The helper serving the name is started by the bus on the first call.
  Watched client;
  // The helper's pid method answers its own process id.
  auto first = await<uint32_t>(*client, "pid");
  ASSERT_TRUE(first.reply) << first.errorName();
  const pid_t pid = static_cast<pid_t>(std::get<0>(*first.reply));

  // Counts the error callback of a call that the helper never answers.
  auto hung = std::make_shared<std::atomic<int>>(0);
  (*client).call<std::string>(
      "hang", [](std::string) { ADD_FAILURE() << "hang answered"; }, [hung](const xpc::Error&) { ++*hung; });
  ASSERT_EQ(echoed(*client, "alive"), "alive");  // the hang call has arrived
  // Kills the helper while the hang call is pending.
  kill(pid, SIGKILL);

  // Killing the service interrupts the connection once; it does not invalidate it.
  EXPECT_TRUE(eventually([&] { return *client.interruptions == 1; }));
  // The pending hang call fails.
  EXPECT_TRUE(eventually([&] { return *hung == 1; }));
  // The next call makes the bus start the helper again, in a new process.
  auto second = await<uint32_t>(*client, "pid");
  ASSERT_TRUE(second.reply) << second.errorName();
  EXPECT_NE(static_cast<pid_t>(std::get<0>(*second.reply)), pid);
  // Lets queued handler calls run before checking that the counters stayed.
  client.settle();
  EXPECT_EQ(*client.interruptions, 1);
  EXPECT_EQ(*client.invalidations, 0);
  EXPECT_FALSE((*client).isInvalidated());
  // Ends the restarted helper so it does not outlive the test.
  kill(static_cast<pid_t>(std::get<0>(*second.reply)), SIGKILL);
}

TEST_F(XpcTest, UnreachableServiceInvalidatesOnceAndLaterCallsFailAtOnce) {
  struct Case {
    const char* what;
    std::function<void(PrivateBus&, const TempDir&)> arrange;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"nobody provides the name", [](PrivateBus&, const TempDir&) {}, xpc::errors::serviceUnknown},
      {"the executable is missing",
       [](PrivateBus& b, const TempDir& dir) { b.addService(kService, (dir / "missing-helper").string()); },
       "org.freedesktop.DBus.Error.Spawn.ExecFailed"},
      {"there is no bus",
       [](PrivateBus&, const TempDir& dir) {
         // A socket path inside the fresh, empty temporary directory.
         setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
       },
       xpc::errors::noServer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // Prepares this case's bus or environment before the client is made.
    c.arrange(bus, dir);
    Watched client;
    EXPECT_EQ(await<std::string>(*client, "echo", std::string("hi")).errorName(), c.expected);
    // The failure invalidates the client exactly once.
    EXPECT_TRUE(eventually([&] { return *client.invalidations == 1; }));
    EXPECT_TRUE((*client).isInvalidated());
    // Later calls fail locally with connectionInvalid.
    EXPECT_EQ(await<std::string>(*client, "echo", std::string("again")).errorName(), xpc::errors::connectionInvalid);
    (*client).invalidate();
    client.settle();
    // Invalidating an invalidated connection again did not run the handler again.
    EXPECT_EQ(*client.invalidations, 1);
    EXPECT_EQ(*client.interruptions, 0);
    // Restores the bus address for the next case.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
  }
}

TEST_F(XpcTest, InvalidateFailsPendingCallsAndRunsTheHandlerOnce) {
  Server server;
  Watched client;
  // Admits the sender before the held call.
  EXPECT_EQ(echoed(*client, "warm up"), "warm up");
  auto failed = std::make_shared<std::string>();
  auto done = std::make_shared<dispatch::Semaphore>();
  (*client).call<std::string>(
      "hold", [](std::string) { ADD_FAILURE() << "held call answered"; },
      [failed, done](const xpc::Error& e) {
        *failed = e.name;
        done->signal();
      },
      std::string("forever"));
  // The held call has reached the server and is unanswered.
  ASSERT_TRUE(eventually([&] { return server.heldCalls().size() == 1; }));
  (*client).invalidate();
  (*client).invalidate();
  // The connection was invalidated twice; a call afterwards fails with connectionInvalid.
  EXPECT_EQ(await<std::string>(*client, "echo", std::string("after")).errorName(), xpc::errors::connectionInvalid);
  ASSERT_TRUE(done->wait(dispatch::after(10s)));
  // The pending held call failed with connectionInvalid too.
  EXPECT_EQ(*failed, xpc::errors::connectionInvalid);
  EXPECT_TRUE(eventually([&] { return *client.invalidations == 1; }));
  client.settle();
  // Two invalidations ran the handler once.
  EXPECT_EQ(*client.invalidations, 1);
  server.heldCalls()[0].second("late");  // the client is gone from the bus
  // The invalidated client left the bus, so the listener holds no sender.
  EXPECT_TRUE(eventually([&] { return server.listener.senderCount() == 0; }));
}

}  // namespace
