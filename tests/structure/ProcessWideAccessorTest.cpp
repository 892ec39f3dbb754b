#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "structure/LayerOrder.h"
#include "structure/SourceScan.h"

namespace qv {
namespace {

// The code of a file without comments and without the contents of string and character literals, line for
// line, so that the patterns below never match prose.
std::vector<std::string> codeLines(const std::string& text) {
  std::string code;
  code.reserve(text.size());
  enum class In { source, lineComment, blockComment, string, character } in = In::source;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    switch (in) {
      case In::source:
        if (c == '/' && next == '/') {
          in = In::lineComment;
        } else if (c == '/' && next == '*') {
          in = In::blockComment;
          ++i;
        } else {
          if (c == '"') in = In::string;
          // A quote between digits is a digit separator (1'000), not a character literal.
          if (c == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(text[i - 1]))))
            in = In::character;
          code += c;
        }
        break;
      case In::lineComment:
        if (c == '\n') {
          in = In::source;
          code += c;
        }
        break;
      case In::blockComment:
        if (c == '\n') code += c;
        if (c == '*' && next == '/') {
          in = In::source;
          ++i;
        }
        break;
      case In::string:
      case In::character:
        if (c == '\\') {
          ++i;
        } else if ((in == In::string && c == '"') || (in == In::character && c == '\'')) {
          in = In::source;
          code += c;
        } else if (c == '\n') {
          code += c;
        }
        break;
    }
  }
  return test::linesOf(code);
}

std::size_t indentOf(const std::string& line) {
  const auto first = line.find_first_not_of(" \t");
  return first == std::string::npos ? std::string::npos : first;
}

std::string trimmed(const std::string& line) {
  const auto first = line.find_first_not_of(" \t");
  const auto last = line.find_last_not_of(" \t\r");
  return first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
}

// The nearest line above `index` that is indented less: the head of the block the line sits in.
std::optional<std::size_t> enclosingHead(const std::vector<std::string>& lines, std::size_t index) {
  const std::size_t indent = indentOf(lines[index]);
  for (std::size_t i = index; i-- > 0;) {
    const std::size_t other = indentOf(lines[i]);
    if (other != std::string::npos && other < indent) return i;
  }
  return std::nullopt;
}

// Whether the block that starts after `index` returns `name` (or `*name`) before it closes.
bool blockReturns(const std::vector<std::string>& lines, std::size_t index, const std::string& name) {
  const std::regex returned("\\breturn\\s+\\*?" + name + "\\s*;");
  const std::size_t indent = indentOf(lines[index]);
  for (std::size_t i = index + 1; i < lines.size(); ++i) {
    const std::size_t other = indentOf(lines[i]);
    if (other != std::string::npos && other <= indent) return false;
    if (std::regex_search(lines[i], returned)) return true;
  }
  return false;
}

// Whether the statement that starts at `index` initialises with `new` (the expression may go on below).
bool madeWithNew(const std::vector<std::string>& lines, std::size_t index) {
  static const std::regex made(R"([={(]\s*new\b)");
  std::string statement;
  for (std::size_t i = index; i < lines.size(); ++i) {
    statement += lines[i] + " ";
    if (lines[i].find(';') != std::string::npos) break;
  }
  return std::regex_search(statement, made);
}

// One process-wide access point: where it is declared and under which name.
struct Accessor {
  std::string file;
  std::string name;
  std::string line;
};

// The shapes of a process-wide accessor:
//  - a static member function named shared/instance, or one that installs a value (install, void set...);
//  - a function-local static handed out by reference (a slot, a lazily made instance), reported at the
//    function's head unless that function is a shared()/instance() already reported at its declaration;
//  - in a header, a parameterless free function that returns a mutable reference (log()), or a free
//    function that installs a value (set...);
//  - in a header, a mutable static data member or a mutable inline/extern variable;
//  - a mutable variable at namespace scope (in an anonymous namespace too), in a .cpp or a header;
//  - a static made with `new`, reported as the mutable one above even when it points to const: the
//    instance is made once for the whole process all the same;
//  - at namespace scope, a const smart pointer to something mutable (a queue), in a header too.
std::vector<Accessor> accessorsIn(const std::string& file, const std::string& text) {
  static const std::regex staticAccessor(
      R"(\bstatic\b[^=;(]*\b(shared|instance|install)\s*\(|\bstatic\s+void\s+(set[A-Z]\w*)\s*\()");
  static const std::regex localStatic(
      R"(^\s+static\s+(?!const\b|constexpr\b|thread_local\b)[^=;{(]*?\b(\w+)\s*([={(;]))");
  static const std::regex sharedHead(R"(\b(shared|instance)\s*\()");
  static const std::regex functionName(R"((\w+)\s*\()");
  static const std::regex freeSetter(R"(^(?:inline\s+)?[\w:<>]+\s+(set[A-Z]\w*)\s*\()");
  static const std::regex freeReference(R"(^(?:inline\s+)?(?!const\b)[\w:<>]+\s*&\s*(\w+)\s*\(\s*\)\s*;)");
  static const std::regex mutableData(
      R"(^\s*(?:static|inline|extern)(?:\s+(?:static|inline|extern))*\s+(?!const\b|constexpr\b|thread_local\b)[^();]*?\b(\w+)\s*(?:\{[^}]*\}|=[^;]*)?;\s*$)");
  static const std::regex typeHead(R"(^\s*(?:(?:class|struct|union)\b|(?:public|protected|private)\s*:))");
  static const std::regex constLocalStatic(R"(^\s+static\s+const\s+[^=;{(]*?\b(\w+)\s*([={(]))");
  // Groups: 1 a leading const, 2 the type, 3 its template arguments, 4 the name.
  static const std::regex namespaceVariable(
      R"(^(?:(?:static|inline|constinit)\s+)*(const\s+)?(?:(?:struct|union|enum)\s+)?(?!(?:const|constexpr|thread_local|using|typedef|namespace|template|concept|class|struct|union|enum|friend|static_assert|extern|operator)\b)([\w:]+)(?:<([^;()]*)>)?(?:\s*[*&]+\s*(?:const\s+)?|\s+)(?:\w+::)*(?!operator\b|final\b)(\w+)\s*(?:\[[^\]]*\])?\s*[={;])");
  static const std::regex owningPointer(R"(^(?:std::)?(?:shared_ptr|unique_ptr|weak_ptr)$)");

  const bool header = file.ends_with(".h");
  const std::vector<std::string> lines = codeLines(text);
  std::vector<Accessor> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    std::smatch match;
    if (std::regex_search(line, match, staticAccessor)) {
      found.push_back({file, match[1].matched ? match[1] : match[2], trimmed(line)});
      continue;
    }
    if (header &&
        (std::regex_search(line, match, freeReference) || std::regex_search(line, match, freeSetter))) {
      found.push_back({file, match[1], trimmed(line)});
      continue;
    }
    if (indentOf(line) > 0 && (std::regex_search(line, match, localStatic) ||
                               (std::regex_search(line, match, constLocalStatic) && madeWithNew(lines, i)))) {
      const auto head = enclosingHead(lines, i);
      const bool inType = head && std::regex_search(lines[*head], typeHead);
      if (!inType && head && blockReturns(lines, *head, match[1]) &&
          !std::regex_search(lines[*head], sharedHead)) {
        std::smatch name;
        std::regex_search(lines[*head], name, functionName);
        found.push_back({file, name[1], trimmed(lines[*head])});
        continue;
      }
      if (inType && header && match[2] != "(") {
        found.push_back({file, match[1], trimmed(line)});
        continue;
      }
    }
    if (header && indentOf(line) == 0 && std::regex_search(line, match, mutableData)) {
      found.push_back({file, match[1], trimmed(line)});
      continue;
    }
    if (indentOf(line) == 0 && std::regex_search(line, match, namespaceVariable)) {
      // A smart pointer to something mutable is state even when it is const itself.
      const bool mutablePointee =
          std::regex_match(match[2].str(), owningPointer) && !match[3].str().starts_with("const");
      if (!match[1].matched || mutablePointee || madeWithNew(lines, i))
        found.push_back({file, match[4], trimmed(line)});
    }
  }
  return found;
}

// The two globals the program keeps on purpose: the runtime (time, and the random source it carries) and the
// main queue.
bool isKeptGlobal(const Accessor& accessor) {
  static const std::set<std::pair<std::string, std::string>> kept = {
      {"src/runtime/Runtime.h", "install"},
      {"src/runtime/Random.h", "random"},
      {"src/runtime/Runtime.cpp", "systemRuntime"},
      {"src/runtime/Runtime.cpp", "installMutex"},
      {"src/runtime/SerialQueue.h", "setMainQueue"},
      {"src/runtime/Runtime.cpp", "installed"},
      {"src/runtime/Runtime.cpp", "retired"},
      {"src/runtime/Runtime.cpp", "currentRuntime"},
      {"src/runtime/SerialQueue.cpp", "mainQueueMutex"},
      {"src/runtime/SerialQueue.cpp", "mainQueueHolder"},
  };
  // What a signal handler reaches: it can reach nothing but globals.
  static const std::set<std::pair<std::string, std::string>> signalHandler = {
      {"src/platform/linux/SignalQuitRequests.cpp", "gWriteEnd"},
      {"src/platform/linux/SignalQuitRequests.cpp", "gReadEnd"},
      {"src/platform/linux/SignalQuitRequests.cpp", "gPipeOnce"},
      {"src/platform/linux/SignalQuitRequests.cpp", "gWatched"},
      {"src/platform/linux/SignalQuitRequests.cpp", "gPrevious"},
  };
  // Constant data made once with new, so that it is never destroyed at exit: no state.
  static const std::set<std::pair<std::string, std::string>> constants = {
      {"src/core/CopenhagenZone.cpp", "zoneTable"},
      {"src/core/api/SharedBytes.cpp", "emptyBytes"},
  };
  const std::pair<std::string, std::string> key = {accessor.file, accessor.name};
  return kept.count(key) > 0 || signalHandler.count(key) > 0 || constants.count(key) > 0;
}

std::set<std::string> accessorsOutsideMain() {
  std::set<std::string> found;
  for (const std::string& file : test::sourceFiles()) {
    if (file.starts_with("src/app/main/")) continue;
    for (const Accessor& accessor : accessorsIn(file, test::readText(test::sourceRoot() / file))) {
      if (!isKeptGlobal(accessor)) found.insert(accessor.file + ": " + accessor.line);
    }
  }
  return found;
}

// The lines of a file that read the process's environment (a call of getenv and its kin, or the function
// handed on), as written, with their line numbers.
std::vector<std::pair<std::size_t, std::string>> environmentReadsIn(const std::string& text) {
  static const std::regex read(R"(\b(?:getenv|secure_getenv|qgetenv|qEnvironmentVariable\w*)\b)");
  const std::vector<std::string> code = codeLines(text);
  const std::vector<std::string> written = test::linesOf(text);
  std::vector<std::pair<std::size_t, std::string>> found;
  for (std::size_t i = 0; i < code.size() && i < written.size(); ++i) {
    if (std::regex_search(code[i], read)) found.emplace_back(i + 1, trimmed(written[i]));
  }
  return found;
}

// Outside the programs' entry folders, which read the environment once and pass the values down.
std::set<std::string> environmentReadsOutsideEntries() {
  std::set<std::string> found;
  for (const std::string& file : test::sourceFiles()) {
    if (test::entryFolders().count(test::folderOf(file.substr(4))) > 0) continue;  // without "src/"
    for (const auto& [number, line] : environmentReadsIn(test::readText(test::sourceRoot() / file))) {
      found.insert(file + ": " + line);
    }
  }
  return found;
}

TEST(ProcessWideAccessorTest, FindsEveryShapeOfAnAccessorAndNothingElse) {
  struct Row {
    std::string file;
    std::string code;
    std::vector<std::string> names;  // the accessors found, in order
  };
  const std::vector<Row> rows = {
      {"a.h", "class Token {\n public:\n  static Token& shared();\n};\n", {"shared"}},
      {"a.h",
       "struct OutboxSink {\n  static void install(std::shared_ptr<OutboxSink> outbox);\n};\n",
       {"install"}},
      {"a.h", "class Suite {\n  static void setReporter(Reporter reporter);\n};\n", {"setReporter"}},
      {"a.h",
       "inline Slot& clipboardSlot() {\n  static Slot slot;\n  return slot;\n}\n"
       "inline Factory setClipboardFactory(Factory factory) {\n  return {};\n}\n",
       {"clipboardSlot", "setClipboardFactory"}},
      {"a.cpp",
       "Batch& batch() {\n  static auto* batch = new Batch();  // kept\n  return *batch;\n}\n",
       {"batch"}},
      {"a.h", "LoggerUtil& log();\n", {"log"}},
      {"a.h", "class Shutdown {\n private:\n  static std::atomic<bool> approved_;\n};\n", {"approved_"}},
      {"a.h", "inline std::atomic<int> counter{0};\n", {"counter"}},
      // Made with new, also behind const and when the expression goes on below.
      {"a.cpp", "static const auto* q = new Foo;\n", {"q"}},
      {"a.cpp",
       "const std::shared_ptr<Queue>& timeouts() {\n  static const auto* queue =\n      new "
       "std::shared_ptr<Queue>(make());\n  return *queue;\n}\n",
       {"timeouts"}},
      // Mutable variables at namespace scope of a .cpp, named or anonymous namespace, initialised or not.
      {"a.cpp",
       "namespace {\nstd::mutex lock;\nstd::shared_ptr<Queue>* holder = nullptr;\n}  // namespace\n"
       "std::atomic<Runtime*> Runtime::current_{nullptr};\nstatic std::map<std::string, int> counts = {\n"
       "    {\"a\", 1},\n};\nchar buffer[64];\nstruct sigaction previous[2];\n",
       {"lock", "holder", "current_", "counts", "buffer", "previous"}},
      // Const pointers and smart pointers to something mutable; a constant behind a smart pointer is none.
      {"a.cpp",
       "auto* const kQueue = new Queue();\nQueue* const kOther = &other;\n"
       "const std::shared_ptr<Queue> kShared = Queue::make();\nstatic const std::unique_ptr<Foo> kFoo;\n"
       "const std::shared_ptr<const Table> kTable = makeTable();\n",
       {"kQueue", "kOther", "kShared", "kFoo"}},
      // The same in a header, beside what a header keeps at namespace scope besides state.
      {"a.h",
       "inline const std::shared_ptr<Queue> kQueue = Queue::make();\nstd::mutex lock;\n"
       "template <class T>\nconcept Wire = requires { T::kNames; };\nstruct Row;\n"
       "inline const std::string kName = \"x\";\n",
       {"kQueue", "lock"}},
      // A member definition is reported at its declaration, not again where it makes the instance.
      {"a.cpp", "Token& Token::shared() {\n  static Token instance;\n  return instance;\n}\n", {}},
      // Constants, factories, a lock that never leaves its function, per-thread state, prose and texts.
      {"a.h",
       "class Endpoint {\n  static Endpoint setOsPermissions(Model model);\n"
       "  static std::shared_ptr<Endpoint> make();\n  static constexpr int kLimit = 3;\n};\n"
       "inline constexpr int kMax = 4;\n",
       {}},
      {"a.h",
       "inline xcb_connection_t* connectOnce() {\n  static std::mutex lock;\n  std::lock_guard g(lock);\n"
       "  return xcb_connect(nullptr, nullptr);\n}\n",
       {}},
      {"a.cpp", "const Table& table() {\n  static const Table table = make();\n  return table;\n}\n", {}},
      // What a .cpp keeps at namespace scope besides state: constants, functions, types, names.
      {"a.cpp",
       "namespace {\nconstexpr int kLimit = 3;\nconst std::map<std::string, int> kTable = {\n    {\"a\", "
       "1},\n};\n"
       "static const char* const kName = \"x\";\nthread_local int depth = 0;\nusing Rows = "
       "std::vector<Row>;\n"
       "class Foo;\nstruct Bar final : Foo {\n};\nenum class Kind { a, b };\nvoid helper(int value);\n"
       "static_assert(sizeof(int) == 4);\nbool operator==(const Bar& a, const Bar& b) {\n  return true;\n}\n"
       "Bar& Bar::operator=(Bar&& other) noexcept {\n  return *this;\n}\n"
       "}  // namespace\nstd::shared_ptr<Foo> Foo::make(int a,\n                                 int b) {\n"
       "  return {};\n}\nextern \"C\" {\nint main(int argc, char* argv[]) {\n  return 0;\n}\n",
       {}},
      {"a.cpp",
       "Queue*& current() {\n  static thread_local Queue* queue = nullptr;\n  return queue;\n}\n",
       {}},
      {"a.h",
       "// Reached through Token::shared() and static Foo& shared();\nconst char* kText = \"static Foo& "
       "shared();\";\n",
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    std::vector<std::string> names;
    for (const Accessor& accessor : accessorsIn(row.file, row.code)) names.push_back(accessor.name);
    EXPECT_EQ(names, row.names);
  }
}

TEST(ProcessWideAccessorTest, OnlyMainReachesForProcessWideInstances) {
  const test::AllowListDiff diff =
      test::compare(accessorsOutsideMain(), test::allowList("accessor-allowlist.txt"));
  EXPECT_TRUE(diff.unlisted.empty())
      << "process-wide accessors outside main (pass the instance in instead):\n"
      << test::joined(diff.unlisted);
  EXPECT_TRUE(diff.stale.empty()) << "gone; remove them from tests/structure/accessor-allowlist.txt:\n"
                                  << test::joined(diff.stale);
}

TEST(EnvironmentReadTest, FindsEveryReadOfTheEnvironmentAndNothingElse) {
  const std::string text =
      "const char* home = std::getenv(\"HOME\");\n"
      "if (const char* v = ::getenv(name); v) {}\n"
      "auto runtime = secure_getenv(\"XDG_RUNTIME_DIR\");\n"
      "const QByteArray type = qgetenv(\"XDG_SESSION_TYPE\");\n"
      "const QString display = qEnvironmentVariable(\"WAYLAND_DISPLAY\");\n"
      "const auto environment = ProcessEnvironment::read(std::getenv);\n"
      "// $HOME, as getenv(\"HOME\") gives it\n"
      "const char* kText = \"getenv(HOME)\";\n"
      "::setenv(\"TZ\", zone, 1);\n"
      "ProcessEnvironment environment = read(lookup);\n"
      "int mygetenv = 0;\n";
  std::vector<std::size_t> lines;
  for (const auto& [number, line] : environmentReadsIn(text)) lines.push_back(number);
  EXPECT_EQ(lines, (std::vector<std::size_t>{1, 2, 3, 4, 5, 6}));
}

TEST(EnvironmentReadTest, OnlyTheProgramsEntriesReadTheEnvironment) {
  const test::AllowListDiff diff =
      test::compare(environmentReadsOutsideEntries(), test::allowList("environment-allowlist.txt"));
  EXPECT_TRUE(diff.unlisted.empty())
      << "the environment read outside the programs' entries (have the entry read it and pass it in):\n"
      << test::joined(diff.unlisted);
  EXPECT_TRUE(diff.stale.empty()) << "gone; remove them from tests/structure/environment-allowlist.txt:\n"
                                  << test::joined(diff.stale);
}

}  // namespace
}  // namespace qv
