// The output pipe between the script runtime module and the host: a FIFO of the
// process's own, "<private temp folder>/RLPIPESINK-<pid>".
//
// On the wire each message is a signed 32-bit length followed by that many bytes (at
// most 1,024): a two-byte tag (ESC "s" status text, ESC "b" bubble event), the text's
// length as a signed 32-bit integer, then the text and a NUL. Text longer than one message
// holds goes out as several messages. Every message is one write() of at most 1,028 bytes,
// which a FIFO keeps whole even with several writers.
//
// The reader makes the FIFO (mode 0600) and opens it before any writer may write; a
// writer finding no reader drops its text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

inline constexpr size_t kPipeMessageMax = 1024;
inline constexpr size_t kPipeHeaderSize = 6;
// Text bytes one message carries: the rest of the message less the NUL.
inline constexpr size_t kPipeTextMax = kPipeMessageMax - kPipeHeaderSize - 1;
inline constexpr char kPipeTagStatus = 's';
inline constexpr char kPipeTagEvent = 'b';

// The FIFO's path for this process; empty when there is no private temp folder.
std::string ScriptPipePath();

// The tag letter and the text of a message (up to its first NUL, and not beyond Len).
// A message under 6 bytes, or without ESC first, has no text: false.
bool DecodePipeMessage(const char* buffer, size_t len, char& tag, std::string_view& text);

// Sends Text with Tag ('s' or 'b'), split into as many messages as it needs. False when
// nothing could be sent (no reader, no FIFO); text is then dropped. Safe from any thread.
bool ScriptPipeWrite(std::string_view text, char tag = kPipeTagStatus);

// The one reader of the process's pipe. Messages reach the callback on the reader's
// thread, in the order they were written, with a NUL stored after the Len bytes.
class TScriptPipeReader {
 public:
  using TCallback = std::function<void(const char* buffer, size_t len)>;

  TScriptPipeReader() = default;
  TScriptPipeReader(const TScriptPipeReader&) = delete;
  TScriptPipeReader& operator=(const TScriptPipeReader&) = delete;
  ~TScriptPipeReader() { Stop(); }

  // Makes the FIFO and starts the thread. True also when it already runs (the callback
  // then stays the first one). False when the FIFO cannot be made.
  bool Start(TCallback callback);
  // Removes the FIFO (later text is dropped), hands every message written before on to
  // the callback, also those of writers that had the FIFO open then, runs the syncs
  // still waiting and joins the thread. Never from inside the callback.
  void Stop();
  bool Running() const;
  // Runs Then on the reader's thread once every message written to the pipe before this
  // call has been handed to the callback: a point in the text that nothing written into
  // the pipe has to mark, so it can be neither dropped nor lost. False when no reader
  // takes it (none runs, or it has ended); Then does not run then.
  bool Sync(std::function<void()> then);
  const std::string& Path() const { return m_path; }

 private:
  void Run();
  // Reads what is waiting and hands every whole message on; false at end of file.
  bool Drain();
  // Lets go of our own write end and reads until every writer has closed the FIFO.
  void DrainToEnd();

  mutable std::mutex m_lock;
  std::thread m_thread;
  TCallback m_callback;
  std::string m_path;
  int m_fifo = -1;  // the read end
  int m_keep = -1;  // our own write end: no end of file between two writers
  int m_wake[2] = {-1, -1};
  bool m_accepting = false;  // Sync is taken
  bool m_stopping = false;
  std::vector<std::function<void()>> m_syncs;
  std::string m_pending;  // bytes of a message not yet whole
};
