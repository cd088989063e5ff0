/*
 * Carries the service from process entry to its stopped report. Without arguments the process
 * hands itself to the service dispatcher, which calls back into service_main; with a command word
 * it runs that command and exits. service_main registers the control handler, starts the worker
 * threads and blocks on the result of run_service, the coroutine that provisions, spawns the
 * tasks, brings the driver up and later undoes this. The control handler and the coroutines meet
 * in StopSignals: a control sets a flag there, and the run body and its tasks act on it. The stop
 * has a fixed order: tasks first, then the driver, then the filtering session, then the stopped
 * report.
 */
#include "service/service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <functional>
#include <iostream>
#include <memory>
#include <thread>

#include "common/log.hpp"
#include "common/winpath.hpp"
#include "service/commands.hpp"
#include "service/config.hpp"
#include "service/data_dir.hpp"
#include "service/activity/pipeline.hpp"
#include "service/driver_lifecycle.hpp"
#include "service/ipc/server.hpp"
#include "service/logging.hpp"
#include "service/network_state.hpp"
#include "service/runtime/interval.hpp"
#include "service/runtime/restarting.hpp"
#include "service/runtime/strand.hpp"
#include "service/service_config.hpp"
#include "service/state.hpp"
#include "service/watchers.hpp"
#include "service/wfp/engine.hpp"
#include "service/wfp/provider.hpp"

namespace pivane::service {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kServiceLog = "pivane_service::service";
// How long the stop waits for the tasks before it stops anyway.
constexpr std::chrono::seconds kJoinDeadline{20};

// With `accepted` left at 0 the service manager sends no stop or shutdown control in that state,
// so only the running report passes those flags. The checkpoint and wait hint matter for the
// pending states, where they tell the manager how long to expect before the next sign of progress.
platform::ServiceStatusReport report(std::uint32_t state, std::uint32_t accepted = 0,
                                     std::uint32_t exit_code = 0, std::uint32_t checkpoint = 0,
                                     std::uint32_t wait_hint_ms = 0) {
  return {platform::kServiceWin32OwnProcess,
          state,
          accepted,
          exit_code,
          0,
          checkpoint,
          wait_hint_ms,
          0};
}

// A task of the run body with the signal it sets when it ends, however it ends.
struct Task {
  std::string name;
  // Shared with the task's completion handler, because a task left behind at the stop may end
  // after the list of tasks is gone.
  std::shared_ptr<runtime::LatestValue<bool>> finished;
};

// `start` makes a fresh run of the task each time: a fault is logged and the task restarted,
// and only a normal end or the stop signal ends it for good.
Task spawn_task(asio::io_context& io, std::string name,
                std::function<asio::awaitable<void>()> start,
                runtime::LatestValue<bool>::Receiver stop) {
  auto finished = std::make_shared<runtime::LatestValue<bool>>(false);
  // The completion handler ignores the exception and sets the signal either way; a stop waiting on
  // a signal that was skipped would use up its whole deadline. The name is copied here since it is
  // moved into the Task below.
  asio::co_spawn(runtime::new_strand(io.get_executor()),
                 runtime::run_restarting(name, std::move(start), std::move(stop)),
                 [finished](std::exception_ptr) { finished->send_replace(true); });
  return {std::move(name), finished};
}

// What the run body and its tasks work with. The references point at objects service_main owns or
// was given, so it must not return while a worker may still run a coroutine; it joins the workers
// first.
struct RunContext {
  platform::Platform& platform;
  StopSignals& signals;
  platform::StatusHandle& status;
  asio::io_context& io;
  SettingsReader& settings;
  std::shared_ptr<SharedServiceState> shared;
};

// Opens the filtering session with its provider and sublayers; answers whether steering is
// ready. The engine is stored even when a step failed, so the close finds what was added.
asio::awaitable<bool> initialise_steering(RunContext& c) {
  auto engine = wfp::open_wfp_engine(*c.platform.filtering);
  if (!engine) {
    log::error(kServiceLog, "Could not open a filtering session - no rules can be enforced: {}",
               engine.error().message());
    co_return false;
  }
  Result<> steps = {};
  // Each flag is set only once its step has succeeded, and a provider that could not be added
  // skips the sublayers, leaving both flags unset.
  if (!(*engine)->provider_added) {
    steps = wfp::add_steering_provider((*engine)->session());
    if (steps) (*engine)->provider_added = true;
  }
  if (steps) {
    steps = wfp::add_steering_sublayers((*engine)->session());
    if (steps) (*engine)->sublayers_added = true;
  }
  if (!steps)
    log::error(kServiceLog, "Could not initialise traffic steering: {}", steps.error().message());
  else
    log::info(kServiceLog, "Traffic steering initialised");
  {
    // The slow session calls are over by now, so the write lock is held just for the move and is
    // released before the coroutine returns.
    auto guard = co_await c.shared->lock.write();
    c.shared->state.engine = std::move(*engine);
  }
  co_return steps.has_value();
}

// Provisions what the service needs before its tasks start; every step runs whatever
// happened before it.
asio::awaitable<bool> initialise_service(RunContext& c) {
  // 1.
  bool data_ok = true;
  if (auto r = provision_data_dir(*c.platform.security, *c.platform.environment); !r) {
    log::error(kServiceLog, "Could not provision the data directory: {}", r.error().chain());
    data_ok = false;
  }
  // 2-3.
  const bool steering_ok = co_await initialise_steering(c);
  // 4. Only whether the network could be read counts; the picture is published.
  const bool network_ok = (co_await refresh_network_state(c.shared)).has_value();
  // Joined only here: an && over the calls themselves would skip the later steps after the first
  // failure. The answer picks the closing line of the startup log block; the service goes on
  // either way.
  co_return data_ok&& steering_ok&& network_ok;
}

DriverControl driver_control(RunContext& c) {
  return {*c.platform.services, c.platform.program_path};
}

// Gives the closing text of a log block: a failure whose chain reads "access denied" becomes
// "FAILED - access denied".
std::string outcome_or_failure(const Result<>& r, std::string_view success) {
  return r ? std::string(success) : "FAILED - " + r.error().chain();
}

// Brings the driver up; a driver that does not come up leaves the service running without
// enforcement, with the driver's state in the status.
asio::awaitable<void> bootstrap_driver(RunContext& c) {
  // 4.
  Result<> started = co_await run_log_block<Result<>>(
      "driver bootstrap", "service start", start_driver(c.shared, driver_control(c)),
      [](const Result<>& r) { return outcome_or_failure(r, "driver running, rules enforced"); });
  if (started) co_return;
  // 5.
  log::error(kServiceLog, "{}", not_enforced_text(started.error()));
  const DriverControl driver = driver_control(c);
  // The lambda may refer to `driver` because this coroutine's frame stays suspended, and so alive,
  // until the pool has finished the work.
  auto status = co_await c.shared->ports.blocking.run([&] { return query_driver_status(driver); });
  // Taken after the query, so a writer does not wait while the service manager answers.
  auto reader = co_await c.shared->lock.read();
  // A query that fails is published as neither installed nor running.
  c.shared->state.status_hub.publish_driver_status(
      status.value_or(DriverStatus{.installed = false, .running = false}));
}

// A failure is logged and goes no further, so the caller still closes the filtering session and
// ends with exit code 0.
asio::awaitable<void> teardown_driver(RunContext& c) {
  // 12.
  Result<> stopped = co_await run_log_block<Result<>>(
      "driver teardown", "", stop_driver(c.shared, driver_control(c)),
      [](const Result<>& r) { return outcome_or_failure(r, "driver stopped"); });
  if (!stopped)
    log::error(kServiceLog, "Could not stop the driver cleanly: {}", stopped.error().message());
}

// Returns the service's exit code: 1 when the running state could not be reported, before anything
// was started, otherwise 0 even after startup errors. Running is reported ahead of the
// provisioning, so a stop may arrive during startup. It is not lost: the wait below reads the
// value first, since a new subscription counts the current value as seen and changed() alone would
// wait for another send.
asio::awaitable<std::uint32_t> run_service(RunContext& c) {
  // 1.
  if (auto r = c.status.set_status(
          report(platform::kServiceRunning, platform::kAcceptStop | platform::kAcceptShutdown));
      !r) {
    log::error(kServiceLog, "Failed to set running status: {}",
               service_control_error(r.error()).message());
    co_return 1;
  }
  // 2.
  co_await run_log_block<bool>("service startup", "SCM start", initialise_service(c), [](bool ok) {
    return std::string(ok ? "ready" : "started with errors - see above");
  });
  // 3.
  std::vector<Task> tasks;
  // `body` is called anew for each restart with a fresh subscription, so no run inherits the
  // receiver of a failed one. The second subscription belongs to the restart loop, which uses it
  // to cut its back-off short.
  auto spawn = [&](std::string name, std::function<asio::awaitable<void>(StopReceiver)> body) {
    tasks.push_back(spawn_task(
        c.io, std::move(name),
        [&c, body = std::move(body)] { return body(c.signals.shutdown.subscribe()); },
        c.signals.shutdown.subscribe()));
  };
  // The pipe servers, watchers and pipeline are spawned before the driver is brought up, so they
  // can already run while that takes its time.
  spawn("status pipe server",
        [&c](StopReceiver stop) { return ipc::serve_pipe(ipc::PipeKind::Status, c.shared, stop); });
  spawn("activity pipe server", [&c](StopReceiver stop) {
    return ipc::serve_pipe(ipc::PipeKind::Activity, c.shared, stop);
  });
  spawn("rules file watcher",
        [&c](StopReceiver stop) { return watch_rules_file({c.shared}, stop); });
  spawn("network change monitor",
        [&c](StopReceiver stop) { return monitor_network_changes({c.shared}, stop); });
  spawn("left-out group watcher",
        [&c](StopReceiver stop) { return watch_left_out_groups({c.shared}, stop); });
  spawn("activity pipeline", [&c](StopReceiver stop) {
    return activity::run_activity_pipeline({c.shared, c.settings}, stop);
  });
  // 4-5.
  co_await bootstrap_driver(c);
  // 6.
  spawn("driver health watcher", [&c](StopReceiver stop) {
    // Spawned once the first attempt to start the driver has ended, whether or not it succeeded,
    // so the watcher does not run alongside that attempt.
    return watch_driver_health({driver_control(c), c.shared}, stop);
  });
  spawn("settings watcher", [&c](StopReceiver stop) {
    return watch_settings(
        {*c.platform.files, *c.platform.environment, *c.platform.services, c.settings}, stop);
  });
  // 7.
  auto stop = c.signals.shutdown.subscribe();
  while (!stop.borrow()) co_await stop.changed();
  // 8-9.
  log::info(kServiceLog, "Shutting down");
  (void)c.status.set_status(report(platform::kServiceStopPending, 0, 0, 1, 10000));
  // 10. Every task in start order, within one deadline; stop-pending is reported with a
  //     rising checkpoint meanwhile, and a task stuck past the deadline is left behind.
  const auto deadline = std::chrono::steady_clock::now() + kJoinDeadline;
  // The report just above used checkpoint 1, so the first one in the loop sends 2, then 3 and so
  // on. With a turn at least about once a second, each comes well within the 10000 ms hint.
  std::uint32_t checkpoint = 1;
  for (auto& t : tasks) {
    auto done = t.finished->subscribe();
    while (!done.borrow()) {
      // The deadline is shared: if the first task takes 15 s to end, 5 s remain for the others
      // together. Once it has passed, each unfinished task is given up at once, while finished
      // ones fail the loop's test and get no warning.
      if (std::chrono::steady_clock::now() >= deadline) {
        log::warn(kServiceLog, "The {} did not stop in time; stopping without it", t.name);
        break;
      }
      // Without this timer a task that hangs would keep the loop waiting on `done`, and neither
      // the deadline nor the checkpoint would be looked at again.
      asio::steady_timer tick(co_await asio::this_coro::executor, std::chrono::seconds(1));
      using namespace asio::experimental::awaitable_operators;
      co_await (tick.async_wait(asio::use_awaitable) || done.changed());
      (void)c.status.set_status(report(platform::kServiceStopPending, 0, 0, ++checkpoint, 10000));
    }
  }
  // 11-12.
  if (c.signals.windows_shutting_down.load())
    log::info(kServiceLog,
              "Windows is shutting down - the driver stays loaded until it powers off");
  else
    co_await teardown_driver(c);
  // 13. The session is released also when Windows shuts down.
  {
    auto guard = co_await c.shared->lock.write();
    // Nothing is stored when the session could not be opened, and then there is nothing to close.
    // This follows the driver teardown, so the engine is still in the shared state while the
    // driver is stopped.
    if (auto engine = std::move(c.shared->state.engine)) wfp::close_wfp_engine(*engine);
  }
  // 14-15.
  log::info(kServiceLog, "Pivane service stopped");
  co_return 0;
}

}  // namespace

// Runs on the dispatcher's thread and only sets signals, so the service manager gets its answer at
// once; run_service does the stopping. The return value is the answer to the control.
std::uint32_t handle_scm_control(std::uint32_t code, StopSignals& signals) {
  switch (code) {
    case platform::kControlStop:
      log::info(kServiceLog, "Received stop signal from SCM");
      signals.shutdown.send_replace(true);
      return 0;
    case platform::kControlShutdown:
      log::info(kServiceLog, "Received shutdown signal from SCM");
      // Set before the shutdown signal: the run body wakes on that signal and later reads this
      // flag to decide whether to leave the driver loaded. In the other order it could read the
      // flag too early.
      signals.windows_shutting_down.store(true, std::memory_order_seq_cst);
      signals.shutdown.send_replace(true);
      return 0;
    // The manager already holds the last status reported, so acknowledging is enough.
    case platform::kControlInterrogate:
      return 0;
    default:
      return platform::kErrorCallNotImplemented;
  }
}

void service_main(platform::Platform& platform) {
  // 2. From here on only images signed by Microsoft may load into the process.
  if (std::uint32_t code = platform.processes->set_own_mitigation_policy(
          platform::kProcessSignaturePolicy, platform::kSignatureMicrosoftSignedOnly);
      code != 0)
    log::warn(kServiceLog, "Could not restrict the service to Microsoft-signed DLLs: {}",
              Error::os(code).message());
  // 3-4. The handler keeps the signals: a control may still come on the dispatcher's thread
  //      after the run has ended.
  auto signals = std::make_shared<StopSignals>();
  auto status = platform.dispatcher->register_handler(
      kServiceName, [signals](std::uint32_t code) { return handle_scm_control(code, *signals); });
  if (!status) {
    log::error(kServiceLog, "Service error: {}", service_control_error(status.error()).message());
    // Without a status handle no state can be reported, not even stopped.
    return;
  }
  // 5.
  if (auto r = (*status)->set_status(report(platform::kServiceStartPending, 0, 0, 1, 10000)); !r) {
    log::error(kServiceLog, "Service error: {}", service_control_error(r.error()).message());
    return;
  }
  // 6-8. One worker thread per processor.
  asio::io_context io;
  SettingsReader settings(*platform.files, *platform.environment);
  // Declared after `io` so that it is destroyed first: its destructor waits for work that ends by
  // resuming coroutines on the executor of `io`.
  runtime::BlockingPool blocking;
  RunContext context{platform,
                     *signals,
                     **status,
                     io,
                     settings,
                     new_shared_service_state(
                         {platform, blocking, [signals] { return signals->shutdown.borrow(); }})};
  // Spawned before the workers start, because io.run() returns at once when there is no work. The
  // run body has its own strand since it awaits a timer and a task's signal together.
  auto result = asio::co_spawn(runtime::new_strand(io.get_executor()), run_service(context),
                               asio::use_future);
  std::vector<std::thread> workers;
  // hardware_concurrency() may return 0 when the number is unknown; one worker then still runs the
  // service.
  const unsigned count = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < count; ++i) workers.emplace_back([&io] { io.run(); });
  std::uint32_t exit_code = 1;
  try {
    // Blocks this thread until run_service ends and rethrows what it threw; the exit code then
    // stays at 1.
    exit_code = result.get();
  } catch (...) {
    log::error(kServiceLog, "Service error: the run body failed");
  }
  // 9. The stopped report goes before the run time is shut down.
  if (auto r = (*status)->set_status(report(platform::kServiceStopped, 0, exit_code)); !r)
    log::error(kServiceLog, "Service error: {}", service_control_error(r.error()).message());
  // 10. Tasks still running past the stop's deadline are abandoned with the run time.
  io.stop();
  // io.stop() lets each worker return after the handler it is in. They must be joined before the
  // locals they use, and the thread objects themselves, are destroyed.
  for (auto& w : workers) w.join();
}

int run_command_line(int argc, char** argv, platform::Platform& platform) {
  // 2.
  std::optional<std::string> program_folder;
  if (platform.program_path)
    if (auto parent = winpath::parent(*platform.program_path))
      program_folder = std::string(*parent);
  init_service_log(ServiceLogPlaces{*platform.files, *platform.environment, *platform.clock,
                                    *platform.security, program_folder, platform.event_log.get()},
                   argc >= 2);
  // 3.
  if (argc < 2) {
    // Blocks for the service's whole life when the service manager started the process. Started by
    // hand, it fails, and the user gets the reason and the usage instead.
    auto ran = platform.dispatcher->run(kServiceName, [&platform] { service_main(platform); });
    if (ran) return 0;
    std::cerr << "Failed to start as Windows Service: "
              << service_control_error(ran.error()).message() << "\n\n"
              << "If you're trying to run this manually, use one of the commands:\n";
    print_usage(std::cout);
    return 1;
  }
  // 4.
  SettingsReader settings(*platform.files, *platform.environment);
  const std::string word = argv[1];
  // The && keeps the settings from being read for other commands, which get false.
  const bool start_with_windows = word == "install" && settings.read_start_with_windows();
  return run_command(
      word, CommandContext{
                Registration{*platform.services, platform.program_path.value_or(""), std::cout},
                std::cerr, start_with_windows});
}

}  // namespace pivane::service
