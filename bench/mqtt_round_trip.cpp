// Round trips through one broker, printed side by side:
//   bare     two minimal clients of this program: a request (QoS 1) answered by a retained QoS 2
//            reply, the same kinds of messages the dashboard and the agent exchange;
//   agent    "list_processes" to a running agent and its reply on the response topic;
//   listing  the process listing alone, in this process, so the agent's own share shows.
//
//   mqtt_round_trip HOST PORT USER PASSWORD EQUIPMENT_ID [ROUNDS]
//
// The agent must be connected to the broker under EQUIPMENT_ID; USER may read and write its
// topics. Figures are medians and 90th percentiles over ROUNDS (default 200).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <mqtt/async_client.h>

#include "actions/process_list.h"
#include "bench_root.h"
#include "socket_tuning.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kReplyBound = 10s;

struct Figures {
  double median_ms = 0, p90_ms = 0;
};

Figures summarise(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 9 / 10]};
}

std::unique_ptr<mqtt::async_client> connect(const std::string& uri, const std::string& user,
                                            const std::string& password, const std::string& id) {
  auto client =
      std::make_unique<mqtt::async_client>(uri, id, mqtt::create_options(MQTTVERSION_3_1_1));
  auto options = mqtt::connect_options_builder()
                     .user_name(user)
                     .password(password)
                     .clean_session(true)
                     .keep_alive_interval(15s)
                     .finalize();
  client->start_consuming();
  client->connect(options)->wait();
  return client;
}

// Sends payload on request and waits for the next live message on reply; milliseconds.
double roundTrip(mqtt::async_client& asker, const std::string& request, const std::string& reply,
                 const std::string& payload) {
  const auto start = Clock::now();
  asker.publish(request, payload, 1, false);
  for (;;) {
    mqtt::const_message_ptr msg;
    if (!asker.try_consume_message_for(&msg, kReplyBound) || !msg) {
      throw std::runtime_error("no reply on " + reply);
    }
    // The retained copy handed over at subscription time is old news.
    if (msg->get_topic() == reply && !msg->is_retained()) break;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::vector<double> rounds(int count, mqtt::async_client& asker, const std::string& request,
                           const std::string& reply, const std::string& payload) {
  for (int i = 0; i < 5; ++i) roundTrip(asker, request, reply, payload);  // warm-up
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) ms.push_back(roundTrip(asker, request, reply, payload));
  return ms;
}

// The other end of the bare round trip: answers every request with a retained QoS 2 reply of
// the same size as a process list, from the client library's own callback thread.
class Echo final : public mqtt::callback {
 public:
  Echo(mqtt::async_client& client, std::string reply, std::string body)
      : client_(client), reply_(std::move(reply)), body_(std::move(body)) {}
  void message_arrived(mqtt::const_message_ptr) override {
    client_.publish(reply_, body_, 2, true);
  }

 private:
  mqtt::async_client& client_;
  std::string reply_, body_;
};

}  // namespace

static int runBench(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s HOST PORT USER PASSWORD EQUIPMENT_ID [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::string uri = fmt::format("tcp://{}:{}", argv[1], argv[2]);
  const std::string user = argv[3], password = argv[4], equipment = argv[5];
  const int count = argc > 6 ? std::max(10, std::atoi(argv[6])) : 200;
  const ombrix::BenchRoot root;
  try {
    const std::string listing = ombrix::ListProcs();

    // Bare request/reply.
    auto responder = connect(uri, user, password, "bench-echo");
    Echo echo(*responder, "bench/reply", listing);
    responder->stop_consuming();
    responder->set_callback(echo);
    responder->subscribe("bench/request", 1)->wait();
    auto asker = connect(uri, user, password, "bench-asker");
    // Both minimal clients send small packets at once, as the agent does.
    ombrix::testing::SetNoDelayForPeerPort(static_cast<uint16_t>(std::atoi(argv[2])));
    asker->subscribe("bench/reply", 2)->wait();
    const Figures bare = summarise(rounds(count, *asker, "bench/request", "bench/reply", "{}"));

    // The agent.
    const std::string command = fmt::format("equipment/{}/command", equipment);
    const std::string response = command + "/response";
    asker->subscribe(response, 2)->wait();
    const Figures agent =
        summarise(rounds(count, *asker, command, response, R"({"action":"list_processes"})"));

    // The listing alone.
    std::vector<double> own;
    for (int i = 0; i < count; ++i) {
      const auto start = Clock::now();
      const std::string rows = ombrix::ListProcs();
      own.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (rows.empty()) return 1;
    }
    const Figures list = summarise(own);

    const double added = agent.median_ms - bare.median_ms - list.median_ms;
    fmt::print("{} rounds each through {}\n", count, uri);
    fmt::print("  {:34} median {:7.3f} ms   p90 {:7.3f} ms\n", "bare request/reply", bare.median_ms,
               bare.p90_ms);
    fmt::print("  {:34} median {:7.3f} ms   p90 {:7.3f} ms\n", "agent list_processes round trip",
               agent.median_ms, agent.p90_ms);
    fmt::print("  {:34} median {:7.3f} ms   p90 {:7.3f} ms   ({} bytes)\n", "process listing alone",
               list.median_ms, list.p90_ms, listing.size());
    fmt::print("  agent's own share: {:.3f} ms   goal <= 0.300 ms   {}\n", added,
               added <= 0.3 ? "met" : "MISSED");

    asker->disconnect()->wait();
    responder->disconnect()->wait();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mqtt_round_trip: %s\n", e.what());
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  return ombrix::GuardedMain("mqtt_round_trip", runBench, argc, argv);
}
