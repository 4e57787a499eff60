// Long-term memory costs (the stream filter's are in think_bench).
//
// Memory: Remember rate and Recall / ContextFor latency (p50 and p95 over a
// fixed set of questions; Recall beside its floors, see BM_Recall) with 10k,
// 100k and 1,000,000 stored memories in an
// on-disk database. Each size is filled once with generated, varied
// sentences (facts, preferences, exchanges, notes) spread
// over a year of fake time, and cached as
// $ARDUN_BENCH_DIR (default: the temp folder)/ardun-bench/memory-N.db;
// delete the file to rebuild it. The 1M fill takes minutes; run by hand:
//   build/bench/memory_bench --benchmark_filter=Recall
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/clock.h"
#include "embed/embed.h"
#include "memory/manager.h"
#include "memory/store.h"
#include "store/db.h"

namespace {

using namespace ardun;
namespace fs = std::filesystem;

// Realistic, varied memory texts and questions from a seeded generator.
class Sentences {
 public:
  // The seed fixes the whole sequence within one build, so a run with the same seed repeats its
  // texts or questions. Fill uses 42 and the benchmarks use 7, 11 and 99, so the questions and the
  // new memories are not a replay of the stored stream.
  explicit Sentences(uint64_t seed) : rng_(seed) {}

  // One generated memory, with the three values that Fill writes to the row and BM_Remember passes
  // to Remember.
  struct Memory {
    std::string kind;
    std::string text;
    double importance;
  };

  // Draws r from 0 to 99 and compares it with rising limits, so the share of a kind is the gap
  // between two limits: 55% episodic, 20% fact, 10% preference, 8% semantic and the remaining 7%
  // procedural. For r = 80 the first two tests fail and the third gives a preference. Importance
  // moves in steps of 0.1, so an episode gets 0.3, 0.4 or 0.5.
  Memory Next() {
    int r = Pick(100);
    if (r < 55) return {"episodic", Episode(), 0.3 + 0.1 * Pick(3)};
    if (r < 75) return {"fact", Fact(), 0.5 + 0.1 * Pick(4)};
    if (r < 85) return {"preference", Preference(), 0.6 + 0.1 * Pick(3)};
    if (r < 93) return {"semantic", Semantic(), 0.5};
    return {"procedural", Procedure(), 0.5};
  }

  // Fills one of eight question shapes from the same word lists as the memories, so a question
  // shares terms with stored texts. "Where does my sister live?", for example, meets the many
  // facts that name a sister.
  std::string Question() {
    switch (Pick(8)) {
      case 0:
        return "What is my " + W(kRelations) + "'s name again?";
      case 1:
        return "Where does my " + W(kRelations) + " live?";
      case 2:
        return "Do you remember what I told you about " + W(kTopics) + "?";
      case 3:
        return "Can you suggest some " + W(kFoods) + " for " + W(kEvents) + "?";
      case 4:
        return "What did we talk about last " + W(kDays) + "?";
      case 5:
        return "How do I " + W(kTasks) + "?";
      case 6:
        return "I am planning a trip to " + W(kCities) + " in " + W(kMonths);
      default:
        return "Remind me which " + W(kThings) + " I liked";
    }
  }

 private:
  static constexpr const char* kNames[] = {
      "Ana",  "Bruno",  "Chiara", "Dmitri", "Elif",  "Farah", "Goran",   "Hana", "Ines", "Jonas",
      "Kofi", "Lena",   "Mateo",  "Nadia",  "Oskar", "Priya", "Quentin", "Rosa", "Sven", "Tariq",
      "Uma",  "Viktor", "Wen",    "Ximena", "Yusuf", "Zofia", "Amara",   "Bao",  "Cem",  "Dalia"};
  static constexpr const char* kRelations[] = {
      "sister", "brother", "mother", "father",   "friend",      "colleague", "manager", "neighbour",
      "cousin", "partner", "son",    "daughter", "grandmother", "uncle",     "aunt",    "flatmate"};
  static constexpr const char* kCities[] = {
      "Lisbon",  "Porto",    "Berlin", "Hamburg", "Lyon",    "Marseille", "Turin",
      "Naples",  "Krakow",   "Gdansk", "Oslo",    "Bergen",  "Dublin",    "Cork",
      "Seville", "Valencia", "Ghent",  "Utrecht", "Tallinn", "Riga",      "Nairobi",
      "Lagos",   "Osaka",    "Kyoto",  "Hanoi",   "Lima",    "Quito",     "Austin"};
  static constexpr const char* kJobs[] = {"nurse",
                                          "teacher",
                                          "carpenter",
                                          "software engineer",
                                          "pharmacist",
                                          "architect",
                                          "chef",
                                          "accountant",
                                          "bus driver",
                                          "translator",
                                          "physiotherapist",
                                          "electrician",
                                          "librarian",
                                          "data analyst",
                                          "paramedic",
                                          "baker",
                                          "graphic designer",
                                          "lawyer"};
  static constexpr const char* kFoods[] = {
      "green tea", "espresso", "sourdough bread",  "ramen",       "falafel", "dark chocolate",
      "oat milk",  "mango",    "pizza margherita", "lentil soup", "sushi",   "tacos",
      "paella",    "pho",      "goat cheese",      "blueberries", "kimchi",  "croissants",
      "hummus",    "pierogi"};
  static constexpr const char* kHobbies[] = {"cycling",
                                             "bouldering",
                                             "knitting",
                                             "chess",
                                             "gardening",
                                             "birdwatching",
                                             "pottery",
                                             "running",
                                             "sailing",
                                             "photography",
                                             "baking",
                                             "swimming",
                                             "hiking",
                                             "board games",
                                             "playing the cello",
                                             "learning Japanese",
                                             "woodworking",
                                             "yoga"};
  static constexpr const char* kTopics[] = {
      "the car insurance", "tax returns",         "a job interview",   "the kitchen renovation",
      "sleep problems",    "a birthday present",  "the garden fence",  "learning Python",
      "a marathon plan",   "the new laptop",      "moving house",      "the dentist appointment",
      "a wedding speech",  "budget spreadsheets", "the heating bill",  "a cover letter",
      "photo backups",     "the school trip",     "a vegetarian menu", "the broken dishwasher"};
  static constexpr const char* kEvents[] = {
      "the weekend", "a dinner party", "the holidays",  "a picnic",         "the conference",
      "a birthday",  "the team lunch", "a long flight", "the camping trip", "Sunday brunch"};
  static constexpr const char* kThings[] = {
      "book", "film",   "podcast", "album",        "restaurant",  "recipe",
      "game", "series", "museum",  "hiking trail", "coffee shop", "bike route"};
  static constexpr const char* kColours[] = {"blue",   "green", "red",   "yellow", "purple",
                                             "orange", "teal",  "black", "white",  "grey"};
  static constexpr const char* kDays[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                          "Friday", "Saturday", "Sunday"};
  static constexpr const char* kMonths[] = {"January",   "March",    "May",   "July",
                                            "September", "November", "April", "October"};
  static constexpr const char* kTasks[] = {
      "reset the router",    "descale the kettle",     "export my calendar",
      "change a bike tyre",  "renew my passport",      "back up my phone",
      "bleed the radiators", "file an expense report", "set up two-factor login",
      "repot a cactus",      "clean the oven",         "update the printer driver"};
  static constexpr const char* kConcepts[] = {
      "Photosynthesis",  "Compound interest", "A mortgage",      "Inflation",
      "A sonnet",        "The Krebs cycle",   "A black hole",    "Machine learning",
      "A haiku",         "The stock market",  "Plate tectonics", "A vaccine",
      "The water cycle", "A blockchain",      "Entropy"};
  static constexpr const char* kDefinitions[] = {
      "a process that turns light into chemical energy",
      "interest earned on earlier interest",
      "a loan secured by a house",
      "a general rise in prices over time",
      "a poem of fourteen lines",
      "a series of reactions that release energy in cells",
      "a region where gravity stops even light",
      "a way for programs to learn from examples",
      "a short poem of three lines",
      "a market where shares of companies are traded"};

  // Taking the array by reference lets the compiler deduce its length N, so a list can grow or
  // shrink without any count to update. Each entry is equally likely.
  template <size_t N>
  std::string W(const char* const (&words)[N]) {
    return words[Pick(N)];
  }
  // Gives 0 to n - 1. n must be at least 1, because n - 1 wraps round to the largest size_t when n
  // is 0.
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  // Both ends can occur, so Num(1, 28) gives 1 as well as 28; lo must not exceed hi.
  std::string Num(int lo, int hi) {
    return std::to_string(std::uniform_int_distribution<int>(lo, hi)(rng_));
  }

  // The shapes differ widely in how many texts they can make. A relation, name and city give 16 *
  // 30 * 28 = 13,440, while a thing and its colour give just 12 * 10 = 120. In a large fill the
  // small shapes soon repeat themselves, and Fill has to handle those repeats.
  std::string Fact() {
    switch (Pick(6)) {
      case 0:
        return "The user's " + W(kRelations) + " " + W(kNames) + " lives in " + W(kCities);
      case 1:
        return "The user works as a " + W(kJobs) + " in " + W(kCities) + " since " +
               Num(1995, 2025);
      case 2:
        return "The user's " + W(kRelations) + " " + W(kNames) + " has a birthday on " +
               W(kMonths) + " " + Num(1, 28);
      case 3:
        return "The user's favourite " + W(kThings) + " colour is " + W(kColours);
      case 4:
        return "The user has " + Num(1, 4) + " " + W(kRelations) + "s and lives near " +
               W(kCities) + " station " + Num(1, 90);
      default:
        return "The user drives a " + W(kColours) + " car bought in " + Num(2005, 2025) + " with " +
               Num(1000, 99000) + " km";
    }
  }
  std::string Preference() {
    switch (Pick(4)) {
      case 0:
        // The two foods are drawn independently and can be the same one. With 17 possible hours
        // this shape has 20 * 20 * 17 = 6,800 texts.
        return "The user prefers " + W(kFoods) + " over " + W(kFoods) + " at " + Num(6, 22) + ":00";
      case 1:
        return "The user likes " + W(kHobbies) + " on " + W(kDays) + "s with " + W(kNames) + " " +
               Num(1, 500);
      case 2:
        return "The user dislikes " + W(kFoods) + " and loud " + W(kThings) + "s " + Num(1, 900);
      default:
        return "The user wants short answers about " + W(kTopics) + " variant " + Num(1, 999);
    }
  }
  // More than half of all draws come here, so these shapes carry wide number ranges that keep the
  // texts distinct. Even the narrower talk shape, with a day, two topics and 2 to 90 minutes, has
  // 7 * 20 * 20 * 89 = 249,200 variants.
  std::string Episode() {
    switch (Pick(4)) {
      case 0:
        return "User asked about " + W(kTopics) + " for " + W(kEvents) + "; assistant suggested " +
               W(kFoods) + " and " + W(kHobbies) + " (" + Num(1, 9999) + ")";
      case 1:
        return "On " + W(kDays) + " we talked about " + W(kTopics) + " and " + W(kTopics) +
               " for " + Num(2, 90) + " minutes";
      case 2:
        return "User planned a trip to " + W(kCities) + " in " + W(kMonths) + " with " + W(kNames) +
               ", budget " + Num(200, 5000) + " euros";
      default:
        return "User said " + W(kNames) + " recommended a " + W(kThings) + " in " + W(kCities) +
               " rated " + Num(1, 10) + " out of 10, seen " + Num(1, 99) + " times";
    }
  }
  // Concept and definition are drawn separately, so the sentence need not be true. The note number
  // does most of the work of keeping texts apart: 15 * 10 pairs times 99,999 numbers.
  std::string Semantic() {
    return W(kConcepts) + " is " + W(kDefinitions) + " (note " + Num(1, 99999) + ")";
  }
  // Three independent tasks and a wait of 1 to 60 minutes give 12 * 12 * 12 * 60 = 103,680 texts,
  // and one task may appear more than once in a sentence.
  std::string Procedure() {
    return "To " + W(kTasks) + ", first " + W(kTasks) + ", then wait " + Num(1, 60) +
           " minutes and " + W(kTasks);
  }

  std::mt19937_64 rng_;
};

// One cached database of N memories with its store and manager.
struct Fixture {
  // Members are destroyed in reverse order of declaration: the manager goes before the hasher,
  // store and database it was built on, and the clock they were all given goes last. Keep this
  // order when adding a member.
  FakeClock clock;
  std::unique_ptr<store::DB> db;
  std::unique_ptr<memory::SQLiteStore> store;
  embed::Hasher hasher;
  std::unique_ptr<memory::Manager> manager;
};

// Memories are spread over a year: 31.5 s of fake time apart at 1M.
std::chrono::milliseconds Step(int64_t n) {
  // A year is 31,536,000,000 ms, too large for a 32-bit int, hence the int64_t operand. The
  // division is exact for the three registered sizes; 10,000 memories lie 3,153,600 ms apart,
  // about 53 minutes. n must not be 0.
  return std::chrono::milliseconds(int64_t{365} * 86400000 / n);
}

// Fills the store with `n` distinct generated memories (a generated text that
// repeats an earlier one reinforces it, as Remember would, and does not count). Remember commits
// each memory on its own, which makes a 1M fill take most of an hour; this runs the store's
// statements for thousands of memories per transaction instead.
void Fill(Fixture& f, int64_t n) {
  Sentences gen(42);
  auto t0 = std::chrono::steady_clock::now();
  constexpr int64_t kBatch = 5000;
  // The lambda moves `done` forward, not the loop header. Each pass commits one batch, and
  // std::min shortens the last one when n is not a multiple of kBatch.
  for (int64_t done = 0; done < n;) {
    const int64_t end = std::min(n, done + kBatch);
    auto st = f.db->Transaction([&](store::Tx& tx) -> Status {
      // Repeats leave `done` where it is, so a batch may need more than 5,000 draws. The loop ends
      // because the generator can make far more distinct texts than the largest size asks for; a
      // much larger n or smaller word lists would have to keep that true.
      while (done < end) {
        auto m = gen.Next();
        // Read once per memory, so created and accessed start out equal.
        const int64_t now = f.clock.UnixMillis();
        const std::string id = memory::NewID("m", f.clock);
        // The hash covers kind and text. When a row with that hash exists, ON CONFLICT turns the
        // insert into a no-op without an error, and rows_affected tells the two cases apart.
        auto ins = TRY(tx.Exec(
            "INSERT INTO memories(id,kind,content,importance,tags,source,created,accessed,hits,"
            "hash,vec) VALUES(?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(hash) DO NOTHING",
            {id, m.kind, m.text, m.importance, "", "chat", now, now, 0,
             memory::Hash(m.kind, m.text),
             store::Value::Blob{embed::Quantize(embed::Vector(m.text))}}));
        if (ins.rows_affected > 0) {
          // The full-text row takes the rowid of the memory just inserted, which is how a match
          // leads back to its memory. Both inserts share the transaction, so neither is stored
          // without the other.
          TRY(tx.Exec("INSERT INTO memories_fts(rowid, content) VALUES(?, ?)",
                      {ins.last_insert_id, m.text}));
          ++done;
        } else {
          // Takes the higher of the two importances, adds 0.02 and stops at 1.0: a stored 0.5 met
          // again with 0.7 becomes 0.72. The text is unchanged, so the full-text row needs no
          // update.
          TRY(
              tx.Exec("UPDATE memories SET hits=hits+1, accessed=?, importance=MIN(1.0, "
                      "MAX(importance, ?)+0.02) WHERE hash=?",
                      {now, m.importance, memory::Hash(m.kind, m.text)}));
        }
        // Fake time moves on after each draw, so no two memories share a created time.
        f.clock.Advance(Step(n));
      }
      return Ok();
    });
    // Stopping the process here also keeps Open from writing its finished marker, so the next run
    // rebuilds the partly filled file.
    if (!st) {
      std::fprintf(stderr, "fill: %s\n", st.error().message().c_str());
      std::abort();
    }
    // Batches end on multiples of 5,000, so `done` hits each multiple of 100,000 exactly. A fill
    // of 10,000 prints just the closing line.
    if (done % 100000 == 0) {
      std::fprintf(stderr, "memory-%lld: %lld stored\n", static_cast<long long>(n),
                   static_cast<long long>(done));
    }
  }
  // Real elapsed time from the steady clock; the fake clock has moved on by months in the
  // meantime.
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::fprintf(stderr, "memory-%lld: filled in %.0f s\n", static_cast<long long>(n), secs);
}

// Returns the fixture for n, opening it on first use and, if there is no finished file, filling
// it. The map keeps it until the process exits, so the benchmarks of one size share a database and
// whatever state its store has built up. Callers hold a reference, which stays valid because the
// map owns the fixture through a pointer. Every benchmark calls this before its timed loop, so a
// fill is not part of the result.
Fixture& Open(int64_t n) {
  static std::map<int64_t, std::unique_ptr<Fixture>> open;
  auto& slot = open[n];
  if (slot) return *slot;
  slot = std::make_unique<Fixture>();
  Fixture& f = *slot;

  // An empty variable counts as unset and falls back to the temp folder.
  const char* env = std::getenv("ARDUN_BENCH_DIR");
  fs::path dir = fs::path(env && *env ? env : fs::temp_directory_path().string()) / "ardun-bench";
  fs::create_directories(dir);
  fs::path path = dir / ("memory-" + std::to_string(n) + ".db");

  // A constant and not the real time, because a run that reuses a cached file must place its clock
  // relative to times stored by an earlier run.
  auto start = FakeClock::TimePoint(std::chrono::seconds(1767225600));
  // The first pass either finds a finished file and leaves, or rebuilds it. After a rebuild the
  // second pass opens the new file again and leaves at the marker test, so both ways end with a
  // database that was opened and not filled in the same pass.
  for (int attempt = 0; attempt < 2; ++attempt) {
    f.db = std::move(*store::DB::Open(path.string(), f.clock));
    f.store = std::move(*memory::NewSQLiteStore(*f.db, f.clock));
    f.manager = std::make_unique<memory::Manager>(*f.store, f.hasher, f.clock);
    Json filled;
    // The marker is written after Fill has returned, so its presence with the value n means the
    // fill ran to its end. A file left by an interrupted fill has no marker and fails this test.
    if (f.db->GetJSON("bench.memory.filled", filled) && filled == n) break;
    // Missing or incomplete: rebuild from scratch.
    f.manager.reset();
    // Everything built on the database is let go before it is closed, and it is closed before its
    // files are deleted.
    f.store.reset();
    f.db->Close();
    f.db.reset();
    fs::remove(path);
    // SQLite keeps the write-ahead log and its shared index in these side files. They belong to
    // the deleted database and must not be left for the new one to pick up. Removing a file that
    // does not exist is no error.
    fs::remove(path.string() + "-wal");
    fs::remove(path.string() + "-shm");
    f.db = std::move(*store::DB::Open(path.string(), f.clock));
    f.store = std::move(*memory::NewSQLiteStore(*f.db, f.clock));
    f.manager = std::make_unique<memory::Manager>(*f.store, f.hasher, f.clock);
    // Set before filling, since the created times count up from here.
    f.clock.Set(start);
    Fill(f, n);
    (void)f.db->Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    (void)f.db->PutJSON("bench.memory.filled", n);
  }
  // Queries run "now": just after the newest memory.
  f.clock.Set(start + Step(n) * n);
  return f;
}

// This thread's CPU time in ms. The shared build machine is loaded, so wall
// time mostly measures waiting for a core; both are reported.
double ThreadCPUms() {
  // Counts the calling thread alone: work handed to another thread shows up in the wall time but
  // not here. As an example, 2 s and 500,000,000 ns give 2,500 ms.
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The process's resident memory in MB.
double ResidentMB() {
  // The first two numbers in statm are the total and the resident size, both in pages. If the file
  // cannot be opened or read, resident stays 0 and the result is 0 MB.
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  // With pages of 4,096 bytes, 25,000 resident pages give 102.4 MB, counting a megabyte as
  // 1,000,000 bytes.
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

// Wall and CPU time of one call.
struct Timer {
  // The member initialisers start both measurements, so a Timer has to be created directly before
  // the call it measures.
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  double cpu = ThreadCPUms();
  // Adds one sample to each list, which keeps the two the same length.
  void Stop(std::vector<double>& wall_ms, std::vector<double>& cpu_ms) const {
    wall_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall).count());
    cpu_ms.push_back(ThreadCPUms() - cpu);
  }
};

// Sorts the caller's samples in place, so their order in time is lost. With 300 samples p50 is the
// one at index 150 and p95 the one at index 285. An empty list sets no counters at all.
void Percentiles(benchmark::State& state, std::vector<double>& ms, const std::string& prefix) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters[prefix + "p50_ms"] = ms[ms.size() / 2];
  state.counters[prefix + "p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

// Recall against its floors in the same run, for the same questions:
//   floor_*: reading the first 400 full-text matches unranked (the least any
//            ranked candidate query must do);
//   sql_ranked_*: the SQL query that ranks every match by bm25 and keeps the
//            best 400 (what the in-memory postings replace).
// The postings (which the program fills in the background from the first
// recall on) are filled first, timed once: index_fill_cpu_ms, index_rss_mb.
void BM_Recall(benchmark::State& state) {
  Fixture& f = Open(state.range(0));
  // Created anew for each run with the same seed, so the three sizes are asked the same questions
  // and their figures can be compared.
  Sentences gen(7);
  auto ctx = Context::Background();
  {
    std::vector<double> fill, fill_cpu;
    const double rss0 = ResidentMB();
    // Filling here, ahead of the loop, keeps the cost of building the postings out of the first
    // recall samples.
    Timer t;
    if (!f.store->FillIndex(ctx)) std::abort();
    t.Stop(fill, fill_cpu);
    state.counters["index_fill_cpu_ms"] = fill_cpu[0];
    // This is growth of the whole process, so it reads low when the allocator serves the index
    // from memory it already held.
    state.counters["index_rss_mb"] = ResidentMB() - rss0;
  }
  std::vector<double> ms, cpu, floor_ms, floor_cpu, sql_ms, sql_cpu;
  size_t results = 0;
  for (auto _ : state) {
    // Generated before the Timer starts. The percentiles therefore leave this work out, while the
    // library's own time per iteration includes it.
    std::string q = gen.Question();
    Timer t;
    memory::RecallOptions opts;
    opts.limit = 8;
    auto got = f.manager->Recall(ctx, q, opts);
    t.Stop(ms, cpu);
    if (!got) state.SkipWithError(got.error().message().c_str());
    results += got ? got->size() : 0;

    // The reference queries follow each recall directly, so all three face the same question under
    // similar machine load. The pause keeps them out of the library's time.
    state.PauseTiming();
    // A question that yields an empty query adds no reference samples, so these lists can be
    // shorter than those of Recall.
    const std::string fts = embed::FTSQuery(q, 12);
    if (!fts.empty()) {
      Timer tf;
      // Without ORDER BY SQLite can stop as soon as it has 400 matches, however many more there
      // are.
      auto rows =
          f.db->Query("SELECT rowid FROM memories_fts WHERE memories_fts MATCH ? LIMIT 400", {fts});
      tf.Stop(floor_ms, floor_cpu);
      benchmark::DoNotOptimize(rows);
      Timer ts;
      // The sort needs a score for every match before LIMIT can cut, so the cost grows with the
      // number of matches. SQLite's bm25 gives better matches lower values, which is why ascending
      // order puts the best first.
      auto ranked = f.db->Query(
          "SELECT rowid, bm25(memories_fts) AS r FROM memories_fts WHERE memories_fts MATCH ? "
          "ORDER BY r LIMIT 400",
          {fts});
      ts.Stop(sql_ms, sql_cpu);
      benchmark::DoNotOptimize(ranked);
    }
    state.ResumeTiming();
  }
  Percentiles(state, ms, "wall_");
  Percentiles(state, cpu, "cpu_");
  Percentiles(state, floor_ms, "floor_wall_");
  Percentiles(state, floor_cpu, "floor_cpu_");
  Percentiles(state, sql_ms, "sql_ranked_wall_");
  Percentiles(state, sql_cpu, "sql_ranked_cpu_");
  // A constant shown beside the measured values for comparison; exceeding it does not fail the
  // run.
  state.counters["goal_p95_ms"] = 50;
  // Average number of memories per question: 2,100 results over 300 questions read as 7.
  state.counters["results"] = static_cast<double>(results) / state.iterations();
}

// Does not fill the postings itself. After BM_Recall in the same process it finds the shared store
// with them filled, and when run alone it does not, so compare figures from runs with the same
// filter.
void BM_ContextFor(benchmark::State& state) {
  Fixture& f = Open(state.range(0));
  Sentences gen(11);
  auto ctx = Context::Background();
  std::vector<double> ms, cpu;
  for (auto _ : state) {
    std::string q = gen.Question();
    Timer t;
    auto got = f.manager->ContextFor(ctx, q, 600);
    t.Stop(ms, cpu);
    if (!got) state.SkipWithError(got.error().message().c_str());
  }
  Percentiles(state, ms, "wall_");
  Percentiles(state, cpu, "cpu_");
}

// Seed 99 and a counter from 0 produce the same texts in every run. That is why the ids are
// collected and deleted at the end: a text still in the file would be met as a repeat instead of
// being inserted.
void BM_Remember(benchmark::State& state) {
  Fixture& f = Open(state.range(0));
  Sentences gen(99);
  auto ctx = Context::Background();
  std::vector<std::string> ids;
  int64_t k = 0;
  for (auto _ : state) {
    auto m = gen.Next();
    // A marker word keeps every text new, so each call inserts.
    auto id = f.manager->Remember(ctx, m.kind, m.text + " benchrun" + std::to_string(k++),
                                  m.importance, "", "bench");
    if (id) ids.push_back(*id);
  }
  state.SetItemsProcessed(state.iterations());
  // Outside the timed loop: the cached database goes back to its N memories.
  for (const std::string& id : ids) (void)f.store->Delete(ctx, id);
}

// The fixed count bounds how far the database grows while it is measured: 2,000 new memories add
// at most a fifth to the smallest size.
BENCHMARK(BM_Remember)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);
// 300 samples leave 14 above the p95 index, enough that a single slow call does not decide the
// figure.
BENCHMARK(BM_Recall)->Arg(10000)->Arg(100000)->Arg(1000000)->Iterations(300)->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_ContextFor)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
