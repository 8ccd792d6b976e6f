/*
 * Tests for progress watching through RunControl, whose watch callback receives a Progress and
 * returns whether the run may go on. ThreadPool::parallel_for must call its watcher on the waiting
 * thread while tasks still run, and RunWatch::poll must stop calling a watcher once it returns
 * false or throws. build_dataset and get_dataset are then driven by a Recorder, which keeps every
 * Progress and calling thread id. The tests check that calls stay on the caller and that done only
 * rises, up to total. They also check that a stop fails with Interrupted and commits no output,
 * and that a watcher's exception leaves the build.
 */
#include "vantrel/run_control.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "vantrel/dataset.hpp"
#include "vantrel/driver.hpp"
#include "vantrel/thread_pool.hpp"

namespace fs = std::filesystem;
using vantrel::DatasetConfig;
using vantrel::Progress;
using vantrel::RunControl;
using vantrel_test::TempDir;
using vantrel_test::write_file;

namespace {

// Date grows by the same step on every line and Close runs from 1 to rows, so rows = 3 gives Close
// values 1, 2, 3.
std::string csv_text(int rows) {
    std::ostringstream out;
    out << "Date,Close\n";
    for (int i = 0; i < rows; ++i) {
        out << 1700000000 + 86400 * i << ',' << i + 1 << '\n';
    }
    return out.str();
}

// `tickers` small CSV files in tmp/in, a configuration that writes to tmp/out.
DatasetConfig config_with_tickers(const TempDir& tmp, int tickers) {
    DatasetConfig config;
    config.input_dir = tmp / "in";
    config.output_dir = tmp / "out";
    config.feature_columns = {"Close"};
    config.target_column = "Close";
    config.seq_length = 4;
    config.future_horizon = 2;
    fs::create_directories(config.input_dir);
    for (int i = 0; i < tickers; ++i) {
        write_file(config.input_dir / ("T" + std::to_string(i) + ".csv"), csv_text(40));
    }
    return config;
}

// Only direct entries whose name ends in "_windows.parquet" are counted; subfolders are not walked
// and the manifest is not counted.
std::size_t window_files_in(const fs::path& dir) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        count += entry.path().filename().string().ends_with("_windows.parquet") ? 1 : 0;
    }
    return count;
}

// A control that records every call and stops at call `stop_at` (never when 0), or at the
// first call that reports a finished ticker when `stop_once_done` is set.
struct Recorder {
    std::vector<Progress> calls;
    std::vector<std::thread::id> threads;
    std::size_t stop_at = 0;
    bool stop_once_done = false;

    // The lambda captures this, so the Recorder must outlive every build or load that is given
    // this control.
    RunControl control() {
        RunControl control;
        control.interval = std::chrono::milliseconds(1);
        control.watch = [this](const Progress& progress) {
            calls.push_back(progress);
            threads.push_back(std::this_thread::get_id());
            // This is checked before the stop_at rule, so the first call reporting done > 0 stops
            // the run whatever stop_at holds.
            if (stop_once_done && progress.done > 0) {
                return false;
            }
            // The call is pushed before this test, so calls.size() includes it: with stop_at = 3
            // the first two calls return true and the third false, and stop_at = 0 never stops.
            return stop_at == 0 || calls.size() < stop_at;
        };
        return control;
    }
};

} // namespace

TEST(ThreadPoolWait, CallsTheWatcherOnTheWaitingThreadUntilTheTasksEnd) {
    vantrel::ThreadPool pool(2);
    std::atomic<int> waits{0};
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> watcher_on_caller{true};
    // The tasks end only after the watcher ran a few times, so it must run while they wait.
    pool.parallel_for(
        4,
        [&](std::uint64_t) {
            // Each task spins until the watcher has run three times, so if the watcher ran only
            // after the tasks ended, parallel_for would never return.
            while (waits.load() < 3) {
                std::this_thread::yield();
            }
        },
        [&] {
            // Any call from a thread other than the test's own clears the flag, and nothing sets
            // it back.
            if (std::this_thread::get_id() != caller) {
                watcher_on_caller = false;
            }
            ++waits;
        },
        std::chrono::milliseconds(1));
    EXPECT_GE(waits.load(), 3);
    EXPECT_TRUE(watcher_on_caller.load());
}

TEST(RunWatchPoll, AWatcherThatAskedToStopOrThrewIsNotCalledAgain) {
    for (const bool throws : {false, true}) {
        int calls = 0;
        RunControl control;
        control.watch = [&](const Progress&) -> bool {
            ++calls;
            if (throws) {
                throw std::runtime_error("from the watcher");
            }
            return false;
        };
        vantrel::RunWatch watch(control, 10);
        for (int i = 0; i < 4; ++i) {
            // Four polls, but the watcher must run only on the first; poll must also keep the
            // watcher's exception in, since nothing here catches it.
            watch.poll();
        }
        EXPECT_EQ(calls, 1) << "throws=" << throws;
        EXPECT_TRUE(watch.stop_requested());
    }
}

TEST(BuildControl, WatchesEveryTickerAndEndsAtTheTotal) {
    TempDir tmp;
    const DatasetConfig config = config_with_tickers(tmp, 30);
    Recorder recorder;
    const auto built = vantrel::build_dataset(config, 2, false, recorder.control());
    ASSERT_TRUE(built.is_ok()) << built.status.message;
    ASSERT_FALSE(recorder.calls.empty());
    for (std::size_t i = 0; i < recorder.calls.size(); ++i) {
        EXPECT_EQ(recorder.calls[i].total, 30u);
        // Every call comes on the test's thread, never on a pool worker.
        EXPECT_EQ(recorder.threads[i], std::this_thread::get_id());
        if (i > 0) {
            // done never goes back between calls.
            EXPECT_GE(recorder.calls[i].done, recorder.calls[i - 1].done);
        }
    }
    EXPECT_EQ(recorder.calls.back().done, 30u);
}

TEST(BuildControl, AStoppedBuildWritesNoManifestAndStopsTheWorkers) {
    TempDir tmp;
    DatasetConfig config = config_with_tickers(tmp, 300);
    // An unwatched build makes a real manifest; the folder is then emptied and only that manifest
    // put back, so any write by the stopped build would show as a changed manifest or a new file.
    ASSERT_TRUE(vantrel::build_dataset(config, 2, false).is_ok());
    const std::string previous = vantrel_test::read_file(config.output_dir / "manifest.json");

    fs::remove_all(config.output_dir);
    fs::create_directories(config.output_dir);
    write_file(config.output_dir / "manifest.json", previous);
    // The first call may come before any ticker is finished (a slow or loaded machine), so the
    // stop waits for one; the watcher's last call, after the workers, always reports them all.
    Recorder recorder;
    recorder.stop_once_done = true;
    const auto stopped = vantrel::build_dataset(config, 2, false, recorder.control());
    ASSERT_FALSE(stopped.is_ok());
    EXPECT_EQ(stopped.status.message, "Build interrupted");
    EXPECT_EQ(stopped.status.code, vantrel::ErrorCode::Interrupted);
    EXPECT_EQ(vantrel_test::read_file(config.output_dir / "manifest.json"), previous);
    // None of the window files of the tickers the workers finished is in place: a stopped
    // build commits nothing. That the workers stop early is shown from Python, where a blocked
    // pipe holds them while the signal arrives.
    EXPECT_GT(recorder.calls.back().done, 0u);
    EXPECT_EQ(window_files_in(config.output_dir), 0u);
    // Temporary files are output too: none may be left behind after the stop.
    for (const auto& entry : fs::directory_iterator(config.output_dir)) {
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    }
}

TEST(BuildControl, AnExceptionFromTheWatcherLeavesAfterTheWorkers) {
    TempDir tmp;
    const DatasetConfig config = config_with_tickers(tmp, 20);
    RunControl control;
    control.interval = std::chrono::milliseconds(1);
    control.watch = [](const Progress&) -> bool { throw std::runtime_error("from the watcher"); };
    // The watcher's exception comes out of build_dataset itself rather than as a failed result,
    // and no manifest is written.
    EXPECT_THROW(vantrel::build_dataset(config, 2, false, control), std::runtime_error);
    EXPECT_FALSE(fs::exists(config.output_dir / "manifest.json"));
}

TEST(LoadControl, AStoppedLoadFailsAndAWatchedLoadEqualsAPlainOne) {
    TempDir tmp;
    const DatasetConfig config = config_with_tickers(tmp, 12);
    const auto built = vantrel::build_dataset(config, 2, false);
    ASSERT_TRUE(built.is_ok()) << built.status.message;

    Recorder stopper;
    stopper.stop_at = 1;
    const auto stopped = vantrel::get_dataset(*built.value, 1.0, 2, 7, std::nullopt,
                                              stopper.control());
    ASSERT_FALSE(stopped.is_ok());
    EXPECT_EQ(stopped.status.message, "Load interrupted");

    Recorder watcher;
    // This Recorder never stops; its load must equal one that is given no control and the same
    // arguments.
    const auto watched = vantrel::get_dataset(*built.value, 1.0, 2, 7, std::nullopt,
                                              watcher.control());
    const auto plain = vantrel::get_dataset(*built.value, 1.0, 2, 7);
    ASSERT_TRUE(watched.is_ok()) << watched.status.message;
    ASSERT_TRUE(plain.is_ok());
    EXPECT_EQ(watched.value->X.data.size(), plain.value->X.data.size());
    // The X data must match element by element, not only in size, so watching does not change what
    // is loaded.
    EXPECT_TRUE(std::equal(watched.value->X.data.begin(), watched.value->X.data.end(),
                           plain.value->X.data.begin()));
    ASSERT_FALSE(watcher.calls.empty());
    EXPECT_EQ(watcher.calls.back().done, watcher.calls.back().total);
}
