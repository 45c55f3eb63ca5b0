// The `write` request and the pump: each accepted request becomes one job at
// the tail of the printer's queue, and the pump pushes the head job's bytes
// out one small chunk at a time, pausing after every chunk.
#include <algorithm>
#include <span>

#include "central/morvik_ble_bridge.h"
#include "dispatch/parameter_readers.h"
#include "protocol/base64.h"
#include "protocol/error_catalog.h"
#include "protocol/process_constants.h"

namespace morvik {
namespace {

BridgeError payloadSizeError() {
  return errors::invalidArgument("dataBase64 must contain between 1 and " +
                                 std::to_string(kMaximumPayloadBytes) + " decoded bytes.");
}

}  // namespace

void MorvikBleBridge::handleWrite(const std::string& requestId, const boost::json::object& params,
                                  DecodedPayload* decoded) {
  const Uuid peripheralId = params::requiredUuid(params, "peripheralId");
  const auto* text = params.if_contains("dataBase64");
  if (!text || !text->is_string()) {
    throw errors::invalidArgument("dataBase64 must be a Base64 string.");
  }
  // A request read from a line comes with its text decoded already, as it
  // was parsed; one made in the process carries the text itself.
  std::optional<std::vector<std::uint8_t>> data;
  if (decoded) {
    if (decoded->textBytes > static_cast<std::size_t>(kMaximumBase64Bytes))
      throw payloadSizeError();
    data = std::move(decoded->bytes);
  } else {
    const auto& base64 = text->get_string();
    if (base64.size() > static_cast<std::size_t>(kMaximumBase64Bytes)) throw payloadSizeError();
    data = decodeBase64Strict(std::string_view(base64.data(), base64.size()));
  }
  if (!data || data->empty() || data->size() > static_cast<std::size_t>(kMaximumPayloadBytes)) {
    throw payloadSizeError();
  }

  const auto chunkBytes =
      params::optionalInteger(params, "chunkBytes", 1, kMaximumChunkBytes, kWriteChunkBytes);
  const auto pauseMs = params::optionalInteger(
      params, "pauseMs", 0, kMaximumPauseMs,
      std::chrono::duration_cast<std::chrono::milliseconds>(kPacingPause).count());
  const bool progress = params::optionalBool(params, "progress", false);
  const bool withResponse = params::optionalBool(params, "withResponse", false);

  const auto session = sessionFor(peripheralId);
  if (!session || session->peripheral->state() != PeripheralState::Connected) {
    throw errors::notConnected();
  }
  if (withResponse && !(session->characteristic->properties() & characteristic_property::kWrite)) {
    throw errors::writeFailed(errors::kNoWritesWithResponse);
  }

  // The decoded bytes are held once, by the job; chunks are taken from them.
  auto job = std::make_shared<WriteJob>();
  job->requestId = requestId;
  job->data = std::move(*data);
  job->chunkBytes = chunkBytes;
  job->pause = std::chrono::milliseconds(pauseMs);
  job->progress = progress;
  job->writeType = withResponse ? WriteType::WithResponse : session->writeType;
  session->jobs.push_back(std::move(job));
  pumpWrites(session);
}

void MorvikBleBridge::pumpWrites(const std::shared_ptr<PrinterSession>& session) {
  if (sessionFor(session->peripheralId) != session) return;
  // A job without a pause sends chunk after chunk in this turn while the
  // stack takes them, up to a batch; then the pump yields to the main queue
  // for a turn, through a pause of zero. Its watchdog is restarted once,
  // when the batch ends, rather than for every chunk.
  std::shared_ptr<WriteJob> moved;
  for (int batched = 0;;) {
    if (session->waitingForResponse || session->waitingForPacing) break;
    if (session->jobs.empty()) break;
    const std::shared_ptr<WriteJob> job = session->jobs.front();
    Peripheral& peripheral = *session->peripheral;

    // The connection test comes first: bytes handed over to a link that is
    // no longer up are not reported as accepted.
    if (peripheral.state() != PeripheralState::Connected) {
      resetSession(session, errors::writeFailed(errors::kDisconnectedBeforeAllSent));
      return;
    }

    // A chunk of an earlier, failed job is still unacknowledged: send nothing
    // until its acknowledgement arrives, but let the watchdog end the wait.
    if (session->acknowledgementOwedToFailedJob) {
      if (!session->progressTimeout || session->progressTimeout->isCancelled()) {
        armWriteTimeout(session, job);
      }
      return;
    }

    // Without response, the platform may still hold chunks it has not taken,
    // and may yet refuse them: a job is complete only once the platform is
    // ready again. The readiness callback re-enters the pump; the watchdog
    // fails the session if it never comes.
    if (job->writeType == WriteType::WithoutResponse && job->pause == Duration::zero()) {
      peripheral.preferStreamedWrites(session->characteristic);
    }
    if (job->writeType == WriteType::WithoutResponse && !peripheral.canSendWriteWithoutResponse()) {
      armWriteTimeout(session, job);
      return;
    }

    const auto size = static_cast<std::int64_t>(job->data.size());
    if (job->offset >= size) {
      if (session->progressTimeout) session->progressTimeout->cancel();
      session->progressTimeout.reset();
      session->jobs.pop_front();
      moved.reset();
      if (job->progress) writeProgress(*session, *job);
      writer_.response(job->requestId, {{"bytesAccepted", size}});
      // The next job, if any, starts now.
      continue;
    }

    const std::int64_t maximum = peripheral.maximumWriteValueLength(job->writeType);
    if (maximum < 1) {
      resetSession(session, errors::writeFailed(errors::kInvalidWriteSize));
      return;
    }
    job->chunkInUse = std::min(maximum, job->chunkBytes);
    // The first event says that the job has started, before its first chunk.
    if (job->progress && !job->lastProgressAt) writeProgress(*session, *job);
    const std::int64_t length = std::min(job->chunkInUse, size - job->offset);
    const std::int64_t end = job->offset + length;
    const auto chunk = std::span<const std::uint8_t>(job->data).subspan(
        static_cast<std::size_t>(job->offset), static_cast<std::size_t>(length));

    if (job->writeType == WriteType::WithoutResponse) {
      if (job->pause == Duration::zero() && batched + 1 < kFullSpeedBatch) {
        // As many chunks as the stack takes now, up to the batch's last,
        // which goes with the pause below; the stack may hand them over
        // together.
        const auto handed = static_cast<std::int64_t>(peripheral.writeValuesWithoutResponse(
            std::span<const std::uint8_t>(job->data).subspan(static_cast<std::size_t>(job->offset)),
            static_cast<std::size_t>(job->chunkInUse),
            static_cast<std::size_t>(kFullSpeedBatch - 1 - batched), session->characteristic));
        batched += static_cast<int>(handed);
        job->offset = std::min(size, job->offset + handed * job->chunkInUse);
        job->bytesSent = job->offset;
        moved = job;
        if (job->progress) writeProgressIfDue(*session, *job);
        continue;
      }
      // The pause runs from the hand-over of the chunk: started first, it
      // does not also include the time the platform takes to send it, nor
      // the time this thread waits for the CPU right after waking the
      // stack's process.
      startPacingPause(*session, job->pause);
      peripheral.writeValue(chunk, session->characteristic, WriteType::WithoutResponse);
      job->offset = end;
      job->bytesSent = end;
      armWriteTimeout(session, job);
      if (job->progress) writeProgressIfDue(*session, *job);
      return;
    }

    session->waitingForResponse = true;
    session->pendingEndOffset = end;
    peripheral.writeValue(chunk, session->characteristic, WriteType::WithResponse);
    job->bytesSent = end;
    armWriteTimeout(session, job);
    if (job->progress) writeProgressIfDue(*session, *job);
    return;
  }
  if (moved && !session->jobs.empty() && session->jobs.front() == moved) {
    armWriteTimeout(session, moved);
  }
}

void MorvikBleBridge::startPacingPause(PrinterSession& session, Duration pause) {
  session.waitingForPacing = true;
  session.pacingPause->start(pause);
}

void MorvikBleBridge::writeProgress(const PrinterSession& session, WriteJob& job) {
  job.lastProgressAt = queue_.now();
  writer_.event("writeProgress", {{"requestId", job.requestId},
                                  {"peripheralId", session.peripheralId.toString()},
                                  {"bytesSent", job.bytesSent},
                                  {"totalBytes", static_cast<std::int64_t>(job.data.size())},
                                  {"chunkBytes", job.chunkInUse}});
}

void MorvikBleBridge::writeProgressIfDue(const PrinterSession& session, WriteJob& job) {
  // The event with every byte sent is left to the completion, which writes
  // it once, right before the answer.
  if (job.bytesSent >= static_cast<std::int64_t>(job.data.size())) return;
  if (queue_.now() - *job.lastProgressAt < kWriteProgressInterval) return;
  writeProgress(session, job);
}

std::unique_ptr<RetainingTimer> MorvikBleBridge::makePacingPause(
    const std::shared_ptr<PrinterSession>& session) {
  // Each session owns its pause, made once, and every end of a session stops
  // it. The pump itself acts only for the registered session, so a late pause
  // changes nothing but a dead session's flag.
  return std::make_unique<RetainingTimer>(
      queue_,
      [weakBridge = weak_from_this(), weakSession = std::weak_ptr<PrinterSession>(session)] {
        const auto bridge = weakBridge.lock();
        const auto session = weakSession.lock();
        if (!bridge || !session) return;
        session->waitingForPacing = false;
        bridge->pumpWrites(session);
      });
}

}  // namespace morvik
