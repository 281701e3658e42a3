// The encoder task's state and body (internal to the engine).
#pragma once

#include <filesystem>
#include <memory>

#include "kova/mcap/writer.hpp"
#include "kova/recording/engine.hpp"

namespace kova::recording {

struct EncoderState {
    EncoderState(mcap::Writer w, std::filesystem::path p, rt::mpsc::Receiver<RecordingFrame> f,
                 rt::mpsc::Receiver<EncoderCommand> c, rt::watch::Sender<RecordingStatus> st, PausedFlag pf,
                 QualityState q, Clocks cl, rt::CancellationToken tok, std::shared_ptr<void> claim)
        : writer(std::move(w)), path(std::move(p)), frames(std::move(f)), control(std::move(c)),
          status(std::move(st)), paused(std::move(pf)), quality(std::move(q)), clocks(std::move(cl)),
          cancel(std::move(tok)), path_claim(std::move(claim)) {}

    std::optional<mcap::Writer> writer;
    std::filesystem::path path;
    std::uint64_t messages_written = 0;
    rt::mpsc::Receiver<RecordingFrame> frames;
    rt::mpsc::Receiver<EncoderCommand> control;
    rt::watch::Sender<RecordingStatus> status;
    PausedFlag paused;
    std::uint64_t last_log_time = 0;
    QualityState quality;
    Clocks clocks;
    rt::CancellationToken cancel;
    std::shared_ptr<void> path_claim;  // keeps the output path reserved until the file is finished
    rt::CancellationToken finished;    // fired once the file is finished and closed
    std::function<void(const WriteTiming&)> write_observer;
};

rt::Task<void> run_encoder(std::unique_ptr<EncoderState> s);

}  // namespace kova::recording
