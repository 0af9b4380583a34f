/*
 * Runs the line editor for one interactive session. Run reads bytes from the channel and
 * KeyDecoder turns them into keys; handleKey then edits the InputState, browses CommandHistory,
 * completes commands or submits the line. A submitted chat line goes to the assistant on the
 * request_ thread while Run keeps reading keys. Until that thread clears isProcessing_, typing,
 * Backspace, Tab, Enter and Ctrl+A/E are dropped, but cursor, history and Ctrl+C keys still work.
 * The prompt, the busy flag and the turn's interrupt queue are shared by both threads and always
 * read or written under mu_.
 */
#include "session/input_loop.h"

#include "i18n/i18n.h"
#include "session/commands.h"
#include "session/key_decoder.h"
#include "session/line_editor.h"
#include "session/response_capture.h"
#include "session/terminal.h"
#include "session/utf8.h"
#include "ui/colors.h"
#include "util/log.h"
#include "util/short_thread.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace brivane {

namespace {

// One channel read may hold several keys or only part of one; the decoder keeps its state between
// reads.
constexpr std::size_t kReadSize = 1024;
// How long Ctrl+C offers the interrupt to a running turn before giving up.
constexpr std::chrono::milliseconds kInterruptOffer{50};

class InputLoop {
public:
  // The prompt is built once from the model chosen at log-in, and enter() rebuilds it when a
  // command returns a new model. userName_ keeps a reference, so the caller's string must outlive
  // the loop, as it does in handleUserInput.
  InputLoop(SessionChannel& channel, ChatAssistant& assistant, const std::string& userName,
            ConversationHistory& history)
      : channel_(channel), assistant_(assistant), userName_(userName), history_(history),
        prompt_(FormatPrompt(userName, ServiceHostLabel, assistant.GetCurrentModel())) {}

  ~InputLoop() {
    // The session is over: cancel a turn still running and wait for it.
    if (auto q = interruptQueue()) q->Close();
    if (request_.joinable()) request_.join();
    // Each offer's send carries a deadline kInterruptOffer after its Ctrl+C, so these joins wait
    // at most that long.
    for (Offer& offer : offers_)
      offer.thread.join();
  }

  // Returns only on a failed read or when handleKey ends the session; bytes after an exit line in
  // the same read are never decoded.
  void Run() {
    char buffer[kReadSize];
    while (true) {
      // Keys come at human pace and a session mostly waits for the next one:
      // the stack the last key's work used need not stay resident meanwhile.
      ReleaseUnusedStack();
      Result<std::size_t> n = channel_.Read(buffer);
      if (!n) {
        Logf("读取输入失败: %v", n.error());
        return;
      }
      for (std::size_t i = 0; i < *n; ++i) {
        // The cast keeps bytes from 0x80 up from turning negative before they reach the decoder.
        std::optional<Key> key = decoder_.Input(static_cast<unsigned char>(buffer[i]));
        if (key && !handleKey(*key)) return;
      }
    }
  }

private:
  struct Offer {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void write(std::string_view text) { (void)channel_.Write(text); }

  // These three accessors take mu_ because the request thread clears isProcessing_ and
  // interruptQueue_ and reads prompt_ when a turn ends.
  bool busy() {
    std::lock_guard lock(mu_);
    return isProcessing_;
  }
  std::shared_ptr<Queue<bool>> interruptQueue() {
    std::lock_guard lock(mu_);
    return interruptQueue_;
  }
  std::string prompt() {
    std::lock_guard lock(mu_);
    return prompt_;
  }
  void redraw() { refreshLine(channel_, state_, prompt()); }

  // Moves the cursor one rune and the terminal cursor by that rune's columns, with the same
  // non-ASCII-is-two-columns rule that redraw uses, so both stay aligned: passing 'a' writes one
  // move, passing U+00E9 writes two. At either end nothing moves and nothing is written.
  void moveCursor(bool right) {
    char32_t passed;
    if (right) {
      if (state_.cursor() >= state_.runes().size()) return;
      state_.MoveCursorRight();
      // After a move right the rune stepped over sits just before the cursor; after a move left it
      // sits at the cursor.
      passed = state_.runes()[state_.cursor() - 1];
    } else {
      if (state_.cursor() == 0) return;
      state_.MoveCursorLeft();
      passed = state_.runes()[state_.cursor()];
    }
    for (int i = 0; i < runeColumns(passed); ++i)
      write(right ? kCursorRight : kCursorLeft);
  }

  // False when the session should end.
  bool handleKey(const Key& key) {
    // Cursor, history and Ctrl+C keys are not checked against busy(); every key that changes or
    // submits the line is dropped while a turn runs.
    switch (key.kind) {
    case KeyKind::Up:
      state_.SetText(commands_.GetPrevious());
      redraw();
      return true;
    case KeyKind::Down:
      state_.SetText(commands_.GetNext());
      redraw();
      return true;
    case KeyKind::Right:
      moveCursor(true);
      return true;
    case KeyKind::Left:
      moveCursor(false);
      return true;
    case KeyKind::Home:
    case KeyKind::End:
      return true; // the editor binds Ctrl+A and Ctrl+E instead
    case KeyKind::CtrlC:
      interrupt();
      return true;
    case KeyKind::CtrlA:
    case KeyKind::CtrlE:
      if (busy()) return true;
      if (key.kind == KeyKind::CtrlA) {
        state_.MoveCursorToStart();
      } else {
        state_.MoveCursorToEnd();
      }
      redraw();
      return true;
    case KeyKind::Backspace:
      if (busy() || state_.cursor() == 0) return true;
      state_.DeleteRune();
      redraw();
      return true;
    case KeyKind::Tab:
      if (!busy()) tab();
      return true;
    case KeyKind::Enter:
      // Enter, Char and other control keys end a completion cycle even while busy, so the next Tab
      // builds a fresh match list.
      completion_.active = false;
      if (busy()) return true;
      return enter();
    case KeyKind::OtherControl:
      completion_.active = false;
      return true;
    case KeyKind::Char:
      completion_.active = false;
      if (busy()) return true;
      state_.InsertRune(key.rune);
      redraw();
      return true;
    }
    return true;
  }

  // An empty line gets the help text and a new prompt, a line starting with "/" gets completion,
  // and any other text is left alone.
  void tab() {
    std::string line = state_.String();
    if (line.empty()) {
      write(kCRLF);
      handleHelpCommand(channel_, assistant_, {}, history_, prompt());
      write(prompt());
    } else if (line.starts_with("/")) {
      handleTabCompletion(channel_, state_, completion_, prompt());
    }
  }

  // Every non-empty trimmed line enters command history, whether command, exit word or chat text.
  // A chat line gets no prompt here: the turn's thread writes it when the answer is done.
  bool enter() {
    std::string text = TrimSpace(state_.String());
    write(kCRLF);
    if (!text.empty()) commands_.AddCommand(text);
    if (text.starts_with("/")) {
      std::string model = handleCustomCommand(channel_, assistant_, text, history_, prompt());
      // An empty result means the command did not switch models, so the prompt stays.
      if (!model.empty()) {
        std::lock_guard lock(mu_);
        prompt_ = FormatPrompt(userName_, ServiceHostLabel, model);
      }
      write(prompt());
    } else if (text == "exit" || text == "quit") {
      write(T("user.exit") + "\r\n");
      return false;
    } else if (!text.empty()) {
      history_.AddMessage("user", text);
      startRequest(text);
    } else {
      write(prompt());
    }
    // Reached on every path but exit, so the editor starts each new line empty.
    state_.Clear();
    return true;
  }

  void startRequest(const std::string& text) {
    // A fresh queue for each turn, published under mu_ together with the busy flag so interrupt()
    // sees both at once.
    auto queue = std::make_shared<Queue<bool>>(0);
    {
      std::lock_guard lock(mu_);
      isProcessing_ = true;
      interruptQueue_ = queue;
    }
    // The previous turn has cleared isProcessing; only its last write can remain.
    if (request_.joinable()) request_.join();
    // The lambda captures this; the destructor joins the thread before any member goes away.
    request_ = std::thread([this, text, queue] {
      ResponseCapture capture(channel_);
      assistant_.ProcessMessage(text, capture, queue);
      std::string answer = capture.Content();
      // Only non-empty answers are recorded, with their escape sequences already removed by
      // ResponseCapture.
      if (!answer.empty()) history_.AddMessage("assistant", answer);
      std::string p;
      {
        // The queue and busy flag are cleared together; the prompt is copied so the write happens
        // outside the lock.
        std::lock_guard lock(mu_);
        interruptQueue_.reset();
        isProcessing_ = false;
        p = prompt_;
      }
      write(p);
    });
  }

  // With no turn running, Ctrl+C just discards the line and shows a new prompt.
  void interrupt() {
    // "^C" and the fresh prompt go out before the turn is told, so they come
    // before whatever the cancelled turn writes last.
    write("\r\n^C\r\n");
    state_.Clear();
    write(prompt());
    if (auto q = interruptQueue()) {
      // Finished offers are joined here, so offers_ holds only offers still pending.
      reapOffers();
      auto done = std::make_shared<std::atomic<bool>>(false);
      // On a thread of its own: the turn's watcher may not be waiting yet, and
      // the input loop must not block on it.
      std::thread t([q, done] {
        (void)q->SendUntil(true, std::chrono::steady_clock::now() + kInterruptOffer);
        done->store(true);
      });
      offers_.push_back(Offer{std::move(t), done});
    }
  }

  // done is the thread's last store, so joining a thread that set it returns at once.
  void reapOffers() {
    for (auto it = offers_.begin(); it != offers_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = offers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // All four are owned by the caller and outlive the loop inside handleUserInput.
  SessionChannel& channel_;
  ChatAssistant& assistant_;
  const std::string& userName_;
  ConversationHistory& history_;

  KeyDecoder decoder_;
  InputState state_;
  CommandHistory commands_;
  TabCompletionState completion_;

  std::mutex mu_; // guards the fields shared with the request thread
  std::string prompt_;
  bool isProcessing_ = false;
  std::shared_ptr<Queue<bool>> interruptQueue_;

  // At most one turn thread; startRequest joins the previous one before assigning, since assigning
  // to a joinable std::thread terminates the program.
  std::thread request_;
  // A list, so erasing in reapOffers leaves the other offers and their threads in place.
  std::list<Offer> offers_;
};

} // namespace

void handleUserInput(SessionChannel& channel, ChatAssistant& assistant, const std::string& userName,
                     ConversationHistory& history) {
  // The loop's destructor runs on return, cancelling and joining any thread it started.
  InputLoop loop(channel, assistant, userName, history);
  loop.Run();
}

} // namespace brivane
