// Ctrl-C and SIGTERM for the command line's commands. The handler does no
// more than a signal handler may: it asks the work under way to stop (a
// ping is hurried to its grace, a path test ends its round), and wakes
// whoever waits through a pipe, which an event loop watches (TTimerLoop) and
// a waiter that only sleeps polls (Wait). Whatever a stop means beyond that
// (a run log, a report) is done there, outside the handler.
#pragma once

// From Watch on, SIGINT and SIGTERM come here; the handlers that were there
// before come back when this ends. One at a time: the signals are the
// process's.
class TStopSignals {
public:
  // What the handler asks at once of the work under way, called with
  // AContext: it may only touch lock-free atomics, the clock and write().
  // Null: nothing but the wake.
  using TAskToStop = void (*)(void* AContext);

  TStopSignals() = default;
  ~TStopSignals();
  TStopSignals(const TStopSignals&) = delete;
  TStopSignals& operator=(const TStopSignals&) = delete;

  // Takes the two signals over, once. False when Ctrl-C could not be taken
  // over: without the pipe no handler goes in (a stop that wakes nobody
  // would leave the command hanging), and Ctrl-C ends the program as it
  // always does.
  bool Watch(TAskToStop AAsk = nullptr, void* AContext = nullptr);
  // Readable once a stop came; -1 without the pipe.
  int WakeFd() const;
  // Empties the pipe: the stops that came are taken.
  void Drain();
  // Sleeps up to AMs, less when a stop comes meanwhile (or came since the
  // last Drain or Wait); true when one did. Drains.
  bool Wait(int AMs);
  // The handler asks nothing more of the work under way, which may end now;
  // a stop still wakes.
  void ForgetAsk();

private:
  bool FWatching = false;  // the pipe and the handlers are this one's
};
