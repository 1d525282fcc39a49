// The two name detectors, the model cache and how they join a run's list.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "velatro/errors.hpp"
#include "velatro/ner.hpp"
#include "velatro/pipeline.hpp"
#include "velatro/text.hpp"

namespace velatro {
namespace {

std::string utf8(std::u32string_view s) { return text::to_utf8(s); }

// What a test expects of one finding.
struct Expected {
  std::string entity;
  std::size_t start;
  std::size_t end;
  std::u32string text;
};

void expect_findings(const std::vector<Finding>& got, const std::vector<Expected>& want,
                     std::u32string_view page) {
  SCOPED_TRACE(utf8(page));
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].entity(), want[i].entity) << i;
    EXPECT_EQ(got[i].start(), want[i].start) << i;
    EXPECT_EQ(got[i].end(), want[i].end) << i;
    EXPECT_EQ(utf8(got[i].text()), utf8(want[i].text)) << i;
  }
}

// ---- AllCapsNameDetector --------------------------------------------------------

struct PairDetectCase {
  std::u32string text;
  std::vector<Expected> expected;
};

class AllCapsPairs : public testing::TestWithParam<PairDetectCase> {};

TEST_P(AllCapsPairs, FindsSurnameAndName) {
  const PairDetectCase& c = GetParam();
  expect_findings(AllCapsNameDetector().detect(c.text), c.expected, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Separators, AllCapsPairs,
    testing::Values(
        PairDetectCase{U"BIANCHI LUCA", {{"PERSONA", 0, 12, U"BIANCHI LUCA"}}},
        PairDetectCase{U"BIANCHI  LUCA", {{"PERSONA", 0, 13, U"BIANCHI LUCA"}}},
        PairDetectCase{U"BIANCHI \t LUCA", {{"PERSONA", 0, 14, U"BIANCHI LUCA"}}},
        PairDetectCase{U"BIANCHI\nLUCA", {{"PERSONA", 0, 12, U"BIANCHI LUCA"}}},
        PairDetectCase{U"BIANCHI\n\nLUCA", {}},
        PairDetectCase{U"BIANCHI \nLUCA", {}},
        PairDetectCase{U"BIANCHI\rLUCA", {}},
        PairDetectCase{U"BIANCHI\r\nLUCA", {}},
        PairDetectCase{U"BIANCHI\u00A0LUCA", {}}));

INSTANTIATE_TEST_SUITE_P(
    Neighbours, AllCapsPairs,
    testing::Values(
        // the rejected pair consumes BIANCHI: LUCA has no partner left
        PairDetectCase{U"NOTAIO BIANCHI LUCA", {}},
        PairDetectCase{U"BIANCHI LUCA MARIA", {{"PERSONA", 0, 12, U"BIANCHI LUCA"}}},
        PairDetectCase{U"BIANCHI LUCA e VERDI ANNA",
                       {{"PERSONA", 0, 12, U"BIANCHI LUCA"}, {"PERSONA", 15, 25, U"VERDI ANNA"}}},
        PairDetectCase{U"il sig. ROSSI MARIO, nato", {{"PERSONA", 8, 19, U"ROSSI MARIO"}}},
        PairDetectCase{U"ÖZDEMİR ÇELİK", {}},  // İ is outside the capitals
        PairDetectCase{U"NICOLÒ ÇELAN", {{"PERSONA", 0, 12, U"NICOLÒ ÇELAN"}}},
        PairDetectCase{U"SEDE LEGALE", {}},
        PairDetectCase{U"CODICE FISCALE", {}},
        // a word character glued to either end breaks the word boundary
        PairDetectCase{U"xBIANCHI LUCA", {}},
        PairDetectCase{U"BIANCHI LUCA\u00E8", {}},
        PairDetectCase{U"BIANCHI LUCA_", {}},
        PairDetectCase{U"BI LUCA", {}},
        PairDetectCase{U"bianchi luca", {}}));

TEST(AllCapsPairs, ScoreAndSource) {
  const auto found = AllCapsNameDetector().detect(U"BIANCHI LUCA");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].score(), 0.8);
  EXPECT_EQ(found[0].source(), "pattern:allcaps-name");
}

// ---- a fake engine ------------------------------------------------------------------

// A model that reports fixed entities and remembers the text it was given.
class FakeModel : public nlp::Model {
 public:
  FakeModel(std::string id, std::vector<nlp::Entity> entities)
      : id_(std::move(id)), entities_(std::move(entities)) {}
  const std::string& id() const noexcept override { return id_; }
  std::vector<nlp::Entity> recognise(std::u32string_view text) const override {
    std::lock_guard lock(mutex_);
    seen_ = std::u32string(text);
    return entities_;
  }
  std::u32string seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::string id_;
  std::vector<nlp::Entity> entities_;
  mutable std::mutex mutex_;
  mutable std::u32string seen_;
};

bool engine_here() noexcept { return true; }
bool engine_absent() noexcept { return false; }

// An engine with a fixed set of installed models that counts its loads.
class FakeEngine {
 public:
  void install(std::shared_ptr<const nlp::Model> model) {
    std::lock_guard lock(mutex_);
    installed_[model->id()] = std::move(model);
  }
  int loads(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const auto it = loads_.find(id);
    return it == loads_.end() ? 0 : it->second;
  }
  ner::detail::Engine engine() {
    return {engine_here, [this](const std::string& id) { return load(id); }};
  }

 private:
  nlp::LoadResult load(const std::string& id) {
    std::lock_guard lock(mutex_);
    ++loads_[id];
    const auto it = installed_.find(id);
    if (it == installed_.end()) return {nlp::LoadStatus::model_missing, nullptr};
    return {nlp::LoadStatus::loaded, it->second};
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const nlp::Model>> installed_;
  std::map<std::string, int> loads_;
};

nlp::Entity entity(std::size_t start, std::size_t end, std::string label,
                   std::string head = "PROPN") {
  return {start, end, std::move(label), std::move(head)};
}

// A detector over a private cache whose one model reports `entities`.
struct NerFixture {
  explicit NerFixture(std::vector<nlp::Entity> entities, LabelMap labels = {},
                      std::size_t min_length = NerDetector::DEFAULT_MIN_LENGTH)
      : model(std::make_shared<FakeModel>("it_test", std::move(entities))) {
    engine.install(model);
    cache = std::make_unique<ner::detail::ModelCache>(engine.engine());
    detector = std::make_unique<NerDetector>(*cache, "it_test", std::move(labels),
                                             NerDetector::DEFAULT_SCORE, min_length);
  }
  std::shared_ptr<FakeModel> model;
  FakeEngine engine;
  std::unique_ptr<ner::detail::ModelCache> cache;
  std::unique_ptr<NerDetector> detector;
};

// ---- NerDetector ----------------------------------------------------------------------

struct NerCase {
  std::string name;
  std::u32string text;
  std::vector<nlp::Entity> entities;
  LabelMap labels;
  std::vector<Expected> expected;
};

class NerDetect : public testing::TestWithParam<NerCase> {};

TEST_P(NerDetect, TurnsEntitiesIntoFindings) {
  const NerCase& c = GetParam();
  NerFixture f(c.entities, c.labels);
  expect_findings(f.detector->detect(c.text), c.expected, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NerDetect,
    testing::Values(
        NerCase{"TitleRemoved", U"la Sig.ra Anna Verdi, nata", {entity(3, 21, "PER")}, {},
                {{"PERSONA", 10, 20, U"Anna Verdi"}}},
        NerCase{"NoBreakSpaceAfterTitleStays", U"Sig.\u00A0Anna Verdi", {entity(0, 15, "PER")}, {},
                {{"PERSONA", 4, 15, U"\u00A0Anna Verdi"}}},
        NerCase{"LineBreakGivesOneFindingPerLine", U"Anna\nVerdi", {entity(0, 10, "PER")}, {},
                {{"PERSONA", 0, 4, U"Anna"}, {"PERSONA", 5, 10, U"Verdi"}}},
        NerCase{"EachLineJudgedAlone", U"Notaio\nAnna Verdi\nnato", {entity(0, 22, "PER")}, {},
                {{"PERSONA", 7, 17, U"Anna Verdi"}}},
        NerCase{"ValueKeepsThePageCase", U"BIANCHI LUCA", {entity(0, 12, "PER")}, {},
                {{"PERSONA", 0, 12, U"BIANCHI LUCA"}}},
        NerCase{"VerbHeadedPersonDropped", U"Visto Anna", {entity(0, 10, "PER", "VERB")}, {},
                {}},
        NerCase{"VerbHeadedPlaceKept", U"Vivere Roma",
                {entity(0, 11, "LOC", "VERB"), entity(0, 11, "PER", "VERB")}, FULL_LABEL_MAP,
                {{"LUOGO", 0, 11, U"Vivere Roma"}}},
        NerCase{"PlacesIgnoredByDefault", U"Roma e ACME spa",
                {entity(0, 4, "LOC"), entity(7, 15, "ORG")}, {}, {}},
        NerCase{"PlacesWithTheFullMap", U"Roma e ACME spa",
                {entity(0, 4, "LOC"), entity(7, 15, "ORG"), entity(0, 4, "MISC")}, FULL_LABEL_MAP,
                {{"LUOGO", 0, 4, U"Roma"}, {"ORGANIZZAZIONE", 7, 15, U"ACME spa"}}},
        NerCase{"EngineOrderKept", U"Anna Verdi e Ugo Neri",
                {entity(13, 21, "PER"), entity(0, 10, "PER")}, {},
                {{"PERSONA", 13, 21, U"Ugo Neri"}, {"PERSONA", 0, 10, U"Anna Verdi"}}},
        NerCase{"ImplausibleDropped", U"Nato a Roma; Dott.", {entity(0, 11, "PER"), entity(13, 18, "PER")},
                {}, {}},
        NerCase{"OffsetsPastTheTextClamped", U"Anna Verdi Neri",
                {entity(5, 40, "PER"), entity(30, 40, "PER"), entity(4, 2, "PER")}, {},
                {{"PERSONA", 5, 15, U"Verdi Neri"}}}),
    [](const testing::TestParamInfo<NerCase>& info) { return info.param.name; });

TEST(NerDetector, RecogniserSeesTitleCaseAndFindingsCarrySourceAndScore) {
  NerFixture f({entity(8, 20, "PER")});
  const auto found = f.detector->detect(U"Rogito: BIANCHI LUCA, McDONALD");
  EXPECT_EQ(utf8(f.model->seen()), "Rogito: Bianchi Luca, McDonald");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].score(), 0.85);
  EXPECT_EQ(found[0].source(), "ner:it_test");
}

TEST(NerDetector, DropsValuesShorterThanTheMinimum) {
  NerFixture f({entity(0, 10, "PER"), entity(11, 24, "PER")}, {}, 11);
  expect_findings(f.detector->detect(U"Anna Verdi Maria Bianchi"),
                  {{"PERSONA", 11, 24, U"Maria Bianchi"}}, U"");
  NerFixture g({entity(0, 10, "PER"), entity(11, 24, "PER")}, {}, 10);
  expect_findings(g.detector->detect(U"Anna Verdi Maria Bianchi"),
                  {{"PERSONA", 0, 10, U"Anna Verdi"}, {"PERSONA", 11, 24, U"Maria Bianchi"}},
                  U"");
}

TEST(NerDetector, Defaults) {
  const NerDetector d;
  EXPECT_EQ(d.model(), DEFAULT_MODEL);
  EXPECT_EQ(d.label_map(), DEFAULT_LABEL_MAP);
  EXPECT_EQ(d.score(), 0.85);
  EXPECT_EQ(d.min_length(), 3u);
  EXPECT_EQ(NerDetector("m", {}).label_map(), DEFAULT_LABEL_MAP);
  EXPECT_EQ(NerDetector("m", {{"LOC", "LUOGO"}}).label_map(), (LabelMap{{"LOC", "LUOGO"}}));
}

TEST(LabelMaps, Entries) {
  EXPECT_EQ(DEFAULT_LABEL_MAP, (LabelMap{{"PER", "PERSONA"}}));
  EXPECT_EQ(FULL_LABEL_MAP,
            (LabelMap{{"PER", "PERSONA"}, {"LOC", "LUOGO"}, {"ORG", "ORGANIZZAZIONE"}}));
}

TEST(NerDetector, MissingModelRaisesAtDetect) {
  FakeEngine engine;
  ner::detail::ModelCache cache(engine.engine());
  const NerDetector d(cache, "assente");  // building loads nothing
  EXPECT_EQ(engine.loads("assente"), 0);
  try {
    d.detect(U"Anna Verdi");
    FAIL() << "expected NerUnavailable";
  } catch (const NerUnavailable& e) {
    EXPECT_EQ(e.what(), ner::detail::model_missing_message("assente"));
  }
}

// ---- messages ----------------------------------------------------------------------------

TEST(NerMessages, BeginWithTheFixedTexts) {
  EXPECT_EQ(ner::detail::engine_missing_message().rfind(
                "il motore linguistico di Velatro non è installato. ", 0),
            0u);
  EXPECT_EQ(ner::detail::model_missing_message("it_x").rfind("modello 'it_x' non trovato. ", 0), 0u);
  EXPECT_NE(ner::detail::model_missing_message("it_x").find("it_x.vlm"), std::string::npos);
}

// ---- model cache -----------------------------------------------------------------------

struct CacheFixture : testing::Test {
  CacheFixture() {
    for (const char* id : {"m1", "m2", "m3", "m4", "m5"}) {
      engine.install(std::make_shared<FakeModel>(id, std::vector<nlp::Entity>{}));
    }
  }
  FakeEngine engine;
  ner::detail::ModelCache cache{engine.engine()};
};

TEST_F(CacheFixture, KeepsFourModelsDroppingTheLeastRecentlyUsed) {
  for (const char* id : {"m1", "m2", "m3", "m4"}) EXPECT_EQ(cache.get(id)->id(), id);
  EXPECT_EQ(cache.ids(), (std::vector<std::string>{"m4", "m3", "m2", "m1"}));
  cache.get("m5");
  EXPECT_EQ(cache.ids(), (std::vector<std::string>{"m5", "m4", "m3", "m2"}));
  cache.get("m1");
  EXPECT_EQ(engine.loads("m1"), 2);
  EXPECT_EQ(cache.ids(), (std::vector<std::string>{"m1", "m5", "m4", "m3"}));
}

TEST_F(CacheFixture, UseRefreshesAModel) {
  for (const char* id : {"m1", "m2", "m3", "m4", "m1", "m5"}) cache.get(id);
  EXPECT_EQ(cache.ids(), (std::vector<std::string>{"m5", "m1", "m4", "m3"}));
  EXPECT_EQ(engine.loads("m1"), 1);
  EXPECT_EQ(engine.loads("m2"), 1);
  const auto first = cache.get("m4");
  EXPECT_EQ(cache.get("m4"), first);  // the same loaded model, not a copy
}

TEST_F(CacheFixture, PutModelsCountLikeLoadedOnes) {
  const auto supplied = std::make_shared<FakeModel>("m3", std::vector<nlp::Entity>{});
  for (const char* id : {"m1", "m2", "m3"}) cache.get(id);
  cache.put("m3", supplied);  // replaces the loaded one, no second entry
  EXPECT_EQ(cache.get("m3"), supplied);
  EXPECT_EQ(engine.loads("m3"), 1);
  cache.put("m9", std::make_shared<FakeModel>("m9", std::vector<nlp::Entity>{}));
  cache.get("m4");
  EXPECT_EQ(cache.ids(), (std::vector<std::string>{"m4", "m9", "m3", "m2"}));
  EXPECT_EQ(engine.loads("m9"), 0);
}

TEST_F(CacheFixture, MissingModelIsReportedEachTimeAndNeverCached) {
  for (int i = 1; i <= 3; ++i) {
    try {
      cache.get("it_assente");
      FAIL() << "expected NerUnavailable";
    } catch (const NerUnavailable& e) {
      EXPECT_EQ(e.what(), ner::detail::model_missing_message("it_assente"));
    }
    EXPECT_EQ(engine.loads("it_assente"), i);
  }
  EXPECT_FALSE(cache.available("it_assente"));
  EXPECT_TRUE(cache.ids().empty());
  // installed in the meantime: found on the next request
  engine.install(std::make_shared<FakeModel>("it_assente", std::vector<nlp::Entity>{}));
  EXPECT_TRUE(cache.available("it_assente"));
  EXPECT_EQ(cache.ids(), std::vector<std::string>{"it_assente"});
}

TEST(ModelCache, MissingEngineIsReportedBeforeAnyLoad) {
  int loads = 0;
  ner::detail::ModelCache cache({engine_absent, [&](const std::string&) {
                              ++loads;
                              return nlp::LoadResult{};
                            }});
  EXPECT_THROW(
      {
        try {
          cache.get("m1");
        } catch (const NerUnavailable& e) {
          EXPECT_EQ(e.what(), ner::detail::engine_missing_message());
          throw;
        }
      },
      NerUnavailable);
  EXPECT_FALSE(cache.available("m1"));
  EXPECT_EQ(loads, 0);
}

TEST(ModelCache, EngineReportingItselfMissingAtLoad) {
  ner::detail::ModelCache cache(
      {engine_here, [](const std::string&) { return nlp::LoadResult{nlp::LoadStatus::engine_missing, nullptr}; }});
  EXPECT_FALSE(cache.available("m1"));
}

TEST(ModelCache, OtherLoadFailuresPassUnchanged) {
  int loads = 0;
  ner::detail::ModelCache cache({engine_here, [&](const std::string&) -> nlp::LoadResult {
                              ++loads;
                              throw std::runtime_error("file del modello danneggiato");
                            }});
  EXPECT_THROW(cache.available("m1"), std::runtime_error);
  EXPECT_THROW(cache.get("m1"), std::runtime_error);
  EXPECT_EQ(loads, 2);  // nothing was cached or remembered
  EXPECT_TRUE(cache.ids().empty());
}

TEST(ModelCache, ConcurrentRequestsShareOneLoad) {
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool open = false;
  std::atomic<int> loads{0};
  const auto model = std::make_shared<FakeModel>("m1", std::vector<nlp::Entity>{});
  ner::detail::ModelCache cache({engine_here, [&](const std::string&) {
                              ++loads;
                              std::unique_lock lock(gate_mutex);
                              gate_cv.wait(lock, [&] { return open; });
                              return nlp::LoadResult{nlp::LoadStatus::loaded, model};
                            }});

  constexpr int THREADS = 8;
  std::vector<std::shared_ptr<const nlp::Model>> got(THREADS);
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([&, i] { got[i] = cache.get("m1"); });
  }
  // Give every thread the chance to arrive while the first load is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate_cv.notify_all();
  for (auto& t : threads) t.join();

  EXPECT_EQ(loads.load(), 1);
  for (const auto& m : got) EXPECT_EQ(m, model);
  EXPECT_EQ(cache.ids(), std::vector<std::string>{"m1"});
}

TEST(ModelCache, ConcurrentRequestsForAMissingModelAllFail) {
  FakeEngine engine;
  ner::detail::ModelCache cache(engine.engine());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      try {
        cache.get("assente");
      } catch (const NerUnavailable&) {
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 8);
  EXPECT_TRUE(cache.ids().empty());
}

// ---- the process-wide cache with this build's engine -------------------------------------

TEST(IsAvailable, UnknownModelIsFalseAndRaisesEachTime) {
  const std::string id = "it_modello_inesistente";
  EXPECT_FALSE(ner::is_available(id));
  const std::string expected = nlp::engine_present() ? ner::detail::model_missing_message(id)
                                                     : ner::detail::engine_missing_message();
  for (int i = 0; i < 2; ++i) {
    try {
      ner::detail::load(id);
      FAIL() << "expected NerUnavailable";
    } catch (const NerUnavailable& e) {
      EXPECT_EQ(e.what(), expected);
    }
  }
}

// ---- joining a run's detector list ----------------------------------------------------------

TEST(AppendNameDetectors, OnlyWithNames) {
  DetectorList list;
  Config config;
  append_name_detectors(list, config);
  EXPECT_TRUE(list.empty());
}

TEST(AppendNameDetectors, RecogniserThenPairsThenRuns) {
  for (const bool places : {false, true}) {
    SCOPED_TRACE(places);
    DetectorList list(2);  // stands for the detectors already there
    Config config;
    config.use_ner = true;
    config.ner_model = "it_altro";
    config.ner_include_places = places;
    append_name_detectors(list, config);
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0], nullptr);
    EXPECT_EQ(list[1], nullptr);
    const auto* ner = dynamic_cast<const NerDetector*>(list[2].get());
    ASSERT_NE(ner, nullptr);
    EXPECT_EQ(ner->model(), "it_altro");
    EXPECT_EQ(ner->label_map(), places ? FULL_LABEL_MAP : DEFAULT_LABEL_MAP);
    EXPECT_EQ(ner->score(), 0.85);
    EXPECT_EQ(ner->min_length(), 3u);
    EXPECT_NE(dynamic_cast<const AllCapsNameDetector*>(list[3].get()), nullptr);
    EXPECT_NE(dynamic_cast<const NameRunDetector*>(list[4].get()), nullptr);
  }
}

}  // namespace
}  // namespace velatro
