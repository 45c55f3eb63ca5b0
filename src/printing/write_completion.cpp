// What moves a printing session on after a chunk (the acknowledgement of a
// write with response, the readiness signal for writes without response),
// the progress watchdog, and the two teardowns of the write path.
#include "central/morvik_ble_bridge.h"
#include "central/platform_error_text.h"
#include "protocol/error_catalog.h"

namespace morvik {

void MorvikBleBridge::armWriteTimeout(const std::shared_ptr<PrinterSession>& session,
                                      const std::shared_ptr<WriteJob>& job) {
  // Progress on the job it watches moves the watchdog; nothing new is scheduled.
  if (session->progressTimeout && !session->progressTimeout->isCancelled() &&
      session->progressTimeoutJob.lock() == job) {
    session->progressTimeout->restart(kWriteProgressTimeout);
    return;
  }
  if (session->progressTimeout) session->progressTimeout->cancel();
  session->progressTimeoutJob = job;
  session->progressTimeout = queue_.scheduleTimeout(
      kWriteProgressTimeout,
      [weakBridge = weak_from_this(), weakSession = std::weak_ptr<PrinterSession>(session),
       weakJob = std::weak_ptr<WriteJob>(job), peripheralId = session->peripheralId] {
        const auto bridge = weakBridge.lock();
        const auto session = weakSession.lock();
        const auto job = weakJob.lock();
        if (!bridge || !session || !job || bridge->sessionFor(peripheralId) != session ||
            session->jobs.empty() || session->jobs.front() != job) {
          return;
        }
        bridge->resetSession(session, errors::writeFailed(errors::kWriteTimedOut));
      });
}

void MorvikBleBridge::failAllWrites(PrinterSession& session, const BridgeError& error) {
  if (session.progressTimeout) session.progressTimeout->cancel();
  session.progressTimeout.reset();
  if (session.waitingForResponse) session.acknowledgementOwedToFailedJob = true;
  session.waitingForResponse = false;
  session.waitingForPacing = false;
  if (session.pacingPause) session.pacingPause->stop();
  const auto jobs = std::exchange(session.jobs, {});
  for (const auto& job : jobs) {
    if (!job->progress) {
      writer_.failure(job->requestId, error);
      continue;
    }
    // A job that asked for progress learns how much of it left the helper:
    // the rest never did. A job that never started sent nothing.
    writer_.failure(job->requestId, error,
                    {{"bytesSent", job->bytesSent},
                     {"totalBytes", static_cast<std::int64_t>(job->data.size())}});
  }
}

void MorvikBleBridge::resetSession(const std::shared_ptr<PrinterSession>& session,
                                   const BridgeError& error) {
  if (sessionFor(session->peripheralId) != session) return;
  sessions_.erase(session->peripheralId);
  failAllWrites(*session, error);

  writeStatusChanged(session->peripheralId, false, "write_failed", session->name, error);

  if (session->peripheral->state() != PeripheralState::Disconnected) {
    cancelConnection(session->peripheral);
  }
}

void MorvikBleBridge::didWriteValue(const std::shared_ptr<Peripheral>& peripheral,
                                    const std::shared_ptr<Characteristic>& characteristic,
                                    const OptionalError& error) {
  const auto session = sessionFor(peripheral->identifier());
  // Only the acknowledgement of the one outstanding chunk counts; a late one
  // (its session reset or replaced, or its job failed) is dropped.
  if (!session || session->peripheral != peripheral || session->characteristic != characteristic ||
      session->writeType != WriteType::WithResponse) {
    return;
  }
  if (session->acknowledgementOwedToFailedJob) {
    // This answers a chunk of a job that was already failed; whatever it says
    // belongs to that job. The next job's first chunk follows after the pause.
    session->acknowledgementOwedToFailedJob = false;
    if (!session->jobs.empty()) {
      armWriteTimeout(session, session->jobs.front());
      startPacingPause(*session, session->jobs.front()->pause);
    }
    return;
  }
  if (!session->waitingForResponse || session->jobs.empty()) return;
  const std::shared_ptr<WriteJob> job = session->jobs.front();
  session->waitingForResponse = false;

  // A refusal ends the session and its watchdog; an acknowledgement moves the
  // watchdog on.
  if (error) {
    resetSession(session, errors::writeFailed(describeOr(error, errors::kWriteRefused)));
    return;
  }
  job->offset = session->pendingEndOffset;
  armWriteTimeout(session, job);
  startPacingPause(*session, job->pause);
}

void MorvikBleBridge::isReadyToSendWriteWithoutResponse(
    const std::shared_ptr<Peripheral>& peripheral) {
  // The flags stay as they are: during a pacing pause the pump returns at
  // once and the pause decides when the next chunk goes.
  if (const auto session = sessionFor(peripheral->identifier())) pumpWrites(session);
}

}  // namespace morvik
