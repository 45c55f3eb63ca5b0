// Writes at full speed through bluetoothd's write socket (AcquireWrite), on
// the bridge over the BlueZ backend over a fake D-Bus layer.
#include <gtest/gtest.h>

#include <cerrno>

#include "bluez/bluez_world.h"
#include "protocol/base64.h"

namespace morvik::bluez::testing {
namespace {

using morvik::testing::errorCode;
using morvik::testing::errorMessage;

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

boost::json::object write(const std::vector<std::uint8_t>& bytes, bool fullSpeed) {
  boost::json::object params{{"peripheralId", printerId().toString()},
                             {"dataBase64", encodeBase64(bytes)}};
  if (fullSpeed) {
    params["chunkBytes"] = 512;
    params["pauseMs"] = 0;
  }
  return params;
}

std::vector<std::uint8_t> concatenated(const std::vector<std::vector<std::uint8_t>>& parts) {
  std::vector<std::uint8_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// What went out through WriteValue commands, in order.
std::vector<std::vector<std::uint8_t>> commands(FakeBluezBus& bus) {
  std::vector<std::vector<std::uint8_t>> values;
  for (const auto& call : bus.callsTo("writeValue")) values.push_back(call.value);
  return values;
}

struct SocketWorld {
  SocketWorld() {
    world.bus->automaticAnswers["writeValue"] = std::nullopt;
    world.bus->automaticAnswers["acquireWrite"] = std::nullopt;
    world.connectPrinter();
    world.h.takeRecords();
  }
  BluezWorld world;
};

// A default-pace job keeps WriteValue; the first full-speed job asks for the
// socket once, and every later command of the link goes on it, in order,
// whatever the pace; the chunks follow the socket's MTU.
TEST(BluezWriteSocket, FullSpeedTakesTheSocketAndKeepsTheOrderAcrossJobs) {
  SocketWorld s;
  auto& world = s.world;
  world.bus->socketMtu = 185;
  const auto first = pattern(50, 1);
  const auto second = pattern(1000, 2);
  const auto third = pattern(30, 3);
  world.h.request("w1", "write", write(first, false));
  world.h.request("w2", "write", write(second, true));
  world.h.request("w3", "write", write(third, false));
  world.h.advanceMs(1000);

  EXPECT_TRUE(world.h.answerTo("w1").at("ok").as_bool());
  EXPECT_TRUE(world.h.answerTo("w2").at("ok").as_bool());
  EXPECT_TRUE(world.h.answerTo("w3").at("ok").as_bool());
  ASSERT_EQ(world.bus->callsTo("acquireWrite").size(), 1u);
  EXPECT_EQ(world.bus->callsTo("acquireWrite")[0].path, kPrinterCharacteristic);
  ASSERT_EQ(world.bus->sockets.size(), 1u);
  const auto& datagrams = world.bus->sockets[0]->datagrams;
  EXPECT_EQ(concatenated(commands(*world.bus)), first);
  std::vector<std::uint8_t> expected = second;
  expected.insert(expected.end(), third.begin(), third.end());
  EXPECT_EQ(concatenated(datagrams), expected);
  // 1000 bytes in chunks of 182 (MTU 185 less the header), then the default
  // job's 20-byte chunks.
  std::vector<std::size_t> sizes;
  for (const auto& datagram : datagrams) sizes.push_back(datagram.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{182, 182, 182, 182, 182, 90, 20, 10}));
  EXPECT_TRUE(world.h.everyRequestAnsweredOnce());
}

// A full socket takes nothing: the chunk it refused goes first when it has
// room again, and nothing is lost, repeated or reordered.
TEST(BluezWriteSocket, AFullSocketHoldsTheChunkUntilItHasRoom) {
  SocketWorld s;
  auto& world = s.world;
  const auto data = pattern(2000, 9);
  world.bus->socketRoom = 0;
  world.h.request("w1", "write", write(data, true));
  world.h.advanceMs(1);
  ASSERT_EQ(world.bus->sockets.size(), 1u);
  auto socket = world.bus->sockets[0];
  // Room for three datagrams at a time, made four times a second.
  std::size_t rounds = 0;
  while (world.h.answersTo("w1").empty() && rounds < 100) {
    FakeWriteChannel::makeRoom(socket, world.h.queue, 3);
    world.h.advanceMs(250);
    ++rounds;
  }
  EXPECT_TRUE(world.h.answerTo("w1").at("ok").as_bool());
  EXPECT_EQ(concatenated(socket->datagrams), data);
  EXPECT_TRUE(commands(*world.bus).empty());
  EXPECT_GT(rounds, 2u);
}

// A socket that stays full is a job that makes no progress: the watchdog
// ends it, as it ends a stack that never gets ready.
TEST(BluezWriteSocket, ASocketThatStaysFullTimesOut) {
  SocketWorld s;
  auto& world = s.world;
  world.bus->socketRoom = 2;
  world.h.request("w1", "write", write(pattern(5000, 4), true));
  world.h.advanceMs(4999);
  ASSERT_EQ(world.bus->sockets.size(), 1u);
  EXPECT_EQ(world.bus->sockets[0]->datagrams.size(), 2u);
  EXPECT_TRUE(world.h.answersTo("w1").empty());
  world.h.advanceMs(1);
  EXPECT_EQ(errorMessage(world.h.answerTo("w1")), "Timed out while sending printer data.");
}

// bluetoothd closing its end means the printer misses bytes: the link is
// ended with the error, the job fails, and a new link asks for a new socket.
TEST(BluezWriteSocket, AClosedSocketEndsTheLinkAndTheNextLinkAcquiresAgain) {
  SocketWorld s;
  auto& world = s.world;
  world.bus->socketRoom = 0;
  world.h.request("w1", "write", write(pattern(4000, 5), true));
  world.h.advanceMs(1);
  ASSERT_EQ(world.bus->sockets.size(), 1u);
  world.bus->socketRoom.reset();
  world.bus->sockets[0]->failure = EPIPE;
  FakeWriteChannel::makeRoom(world.bus->sockets[0], world.h.queue, 0);
  world.h.advanceMs(100);
  const auto answer = world.h.answerTo("w1");
  EXPECT_EQ(errorCode(answer), "PRINTER_WRITE_FAILED");
  EXPECT_TRUE(world.bus->sockets[0]->closed);
  const auto events = world.h.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().at("reason"), "connection_lost");
  EXPECT_EQ(events.back().at("error").at("message"),
            "bluetoothd closed the printer's write socket: Broken pipe");

  world.h.advanceMs(3000);
  world.connectPrinter("c2");
  world.h.request("w2", "write", write(pattern(300, 6), true));
  world.h.advanceMs(100);
  EXPECT_TRUE(world.h.answerTo("w2").at("ok").as_bool());
  ASSERT_EQ(world.bus->sockets.size(), 2u);
  EXPECT_EQ(concatenated(world.bus->sockets[1]->datagrams), pattern(300, 6));
}

// A bluetoothd that does not offer the socket: WriteValue carries every
// command, at full speed too, and the socket is not asked for again.
TEST(BluezWriteSocket, WithoutTheSocketFullSpeedUsesWriteValue) {
  BluezWorld world;
  world.bus->automaticAnswers["writeValue"] = std::nullopt;
  world.bus->automaticAnswers["acquireWrite"] =
      BluezError{"org.bluez.Error.NotSupported", "Operation is not supported"};
  world.connectPrinter();
  const auto first = pattern(700, 7);
  const auto second = pattern(90, 8);
  world.h.request("w1", "write", write(first, true));
  world.h.request("w2", "write", write(second, true));
  world.h.advanceMs(500);
  EXPECT_TRUE(world.h.answerTo("w1").at("ok").as_bool());
  EXPECT_TRUE(world.h.answerTo("w2").at("ok").as_bool());
  EXPECT_EQ(world.bus->callsTo("acquireWrite").size(), 1u);
  auto expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(concatenated(commands(*world.bus)), expected);
}

// Writes with response never use the socket.
TEST(BluezWriteSocket, WritesWithResponseNeverAcquire) {
  BluezWorld world;
  world.bus->objects[kPrinterCharacteristic] = asCharacteristic("2AF1", {"write"}, std::nullopt);
  world.bus->automaticAnswers["writeValue"] = std::nullopt;
  world.connectPrinter();
  world.h.request("w1", "write", write(pattern(100, 1), true));
  world.h.advanceMs(500);
  EXPECT_TRUE(world.h.answerTo("w1").at("ok").as_bool());
  EXPECT_TRUE(world.bus->callsTo("acquireWrite").empty());
}

// A job that asks for writes with response after a fast one on the same
// characteristic: the socket is given back first, requests refused while
// bluetoothd still holds it ("Write acquired") are sent again with the same
// bytes, and a later fast job takes a new socket. Nothing is lost, repeated
// or reordered on the way.
TEST(BluezWriteSocket, AJobWithResponseGivesTheSocketBack) {
  BluezWorld w;
  w.bus->automaticAnswers["acquireWrite"] = std::nullopt;
  w.connectPrinter();
  const auto fast = pattern(400, 1);
  const auto ordered = pattern(30, 2);
  const auto fastAgain = pattern(200, 3);
  w.h.request("w1", "write", write(fast, true));
  auto withResponse = write(ordered, true);
  withResponse["withResponse"] = true;
  w.h.request("w2", "write", withResponse);
  w.h.request("w3", "write", write(fastAgain, true));
  w.h.advanceMs(1);
  EXPECT_TRUE(w.h.answerTo("w1").at("ok").as_bool());
  ASSERT_EQ(w.bus->sockets.size(), 1u);
  EXPECT_TRUE(w.bus->sockets[0]->closed);
  EXPECT_EQ(concatenated(w.bus->sockets[0]->datagrams), fast);

  // Each refusal while bluetoothd drains the socket is followed by the same
  // request, a while later rather than at once.
  const BluezError acquired{"org.bluez.Error.NotPermitted", "Write acquired"};
  for (int refusal = 0; refusal < 2; ++refusal) {
    const Duration refusedAt = w.h.queue.now();
    w.bus->answer("writeValue", acquired);
    w.h.advanceMs(1);
    EXPECT_EQ(w.bus->pending("writeValue"), nullptr) << "sent again at once";
    w.h.advance(kWriteAcquiredRetryDelay);
    ASSERT_NE(w.bus->pending("writeValue"), nullptr);
    EXPECT_GE(w.bus->pending("writeValue")->madeAt, refusedAt + kWriteAcquiredRetryDelay);
  }
  w.bus->answer("writeValue");  // the first 20 bytes, at last
  w.h.advanceMs(25);
  w.bus->answer("writeValue");
  w.h.advanceMs(25);

  EXPECT_TRUE(w.h.answerTo("w2").at("ok").as_bool()) << w.h.answerTo("w2");
  const auto requests = w.bus->callsTo("writeValue");
  std::vector<std::vector<std::uint8_t>> values;
  for (const auto& call : requests) {
    EXPECT_EQ(call.writeType, GattWriteType::Request);
    values.push_back(call.value);
  }
  const std::vector<std::uint8_t> head(ordered.begin(), ordered.begin() + 20);
  const std::vector<std::uint8_t> tail(ordered.begin() + 20, ordered.end());
  EXPECT_EQ(values, (std::vector<std::vector<std::uint8_t>>{head, head, head, tail}));

  EXPECT_TRUE(w.h.answerTo("w3").at("ok").as_bool());
  EXPECT_EQ(w.bus->callsTo("acquireWrite").size(), 2u);
  ASSERT_EQ(w.bus->sockets.size(), 2u);
  EXPECT_EQ(concatenated(w.bus->sockets[1]->datagrams), fastAgain);
  EXPECT_TRUE(w.h.everyRequestAnsweredOnce());
}

// Only that refusal is sent again: any other fails the job as before.
TEST(BluezWriteSocket, ARequestRefusedOtherwiseFailsTheJob) {
  BluezWorld w;
  w.connectPrinter();
  auto params = write(pattern(30, 4), true);
  params["withResponse"] = true;
  w.h.request("w1", "write", params);
  w.h.advanceMs(1);
  w.bus->answer("writeValue", BluezError{"org.bluez.Error.NotPermitted", "Write not permitted"});
  w.h.advanceMs(10);
  EXPECT_EQ(errorCode(w.h.answerTo("w1")), "PRINTER_WRITE_FAILED");
  EXPECT_EQ(w.bus->callsTo("writeValue").size(), 1u);
}

}  // namespace
}  // namespace morvik::bluez::testing
