// Corpus readers, the development split, BILOU spans and the deed-style
// sentence generator.
#include <gtest/gtest.h>

#ifdef VELATRO_HAVE_NLP

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "velatro/nlp/chars.hpp"
#include "velatro/nlp/entities.hpp"
#include "velatro/nlp/train/corpus.hpp"
#include "velatro/nlp/train/deeds.hpp"
#include "velatro/nlp/train/train.hpp"

namespace velatro::nlp {
namespace {

namespace fs = std::filesystem;

class TempFile : public ::testing::Test {
 protected:
  fs::path write(const std::string& text) {
    path_ = fs::temp_directory_path() / ("velatro_corpus_" + std::to_string(::getpid()) + ".txt");
    std::ofstream(path_) << text;
    return path_;
  }
  void TearDown() override { fs::remove(path_); }
  fs::path path_;
};

using ReadConllu = TempFile;

TEST_F(ReadConllu, MultiWordTokensBecomeOneSurfaceToken) {
  // "Il libro della ragazza", with "della" = "di" + "la".
  const auto path = write(
      "# text = Il libro della ragazza\n"
      "1\tIl\til\tDET\t_\t_\t2\tdet\t_\t_\n"
      "2\tlibro\tlibro\tNOUN\t_\t_\t0\troot\t_\t_\n"
      "3-4\tdella\t_\t_\t_\t_\t_\t_\t_\t_\n"
      "3\tdi\tdi\tADP\t_\t_\t5\tcase\t_\t_\n"
      "4\tla\til\tDET\t_\t_\t5\tdet\t_\t_\n"
      "5\tragazza\tragazza\tNOUN\t_\t_\t2\tnmod\t_\t_\n"
      "\n"
      "# a verb with clitics: darmelo = dar + me + lo\n"
      "1\tVuole\tvolere\tVERB\t_\t_\t0\troot\t_\t_\n"
      "2-4\tdarmelo\t_\t_\t_\t_\t_\t_\t_\t_\n"
      "2\tdar\tdare\tVERB\t_\t_\t1\txcomp\t_\t_\n"
      "3\tme\tme\tPRON\t_\t_\t2\tiobj\t_\t_\n"
      "4\tlo\tlo\tPRON\t_\t_\t2\tobj\t_\t_\n"
      "4.1\tx\tx\tX\t_\t_\t_\t_\t_\t_\n"
      "\n");
  const auto sentences = read_conllu(path);
  ASSERT_EQ(sentences.size(), 2u);
  const auto& a = sentences[0];
  EXPECT_EQ(a.words, (std::vector<std::u32string>{U"Il", U"libro", U"della", U"ragazza"}));
  EXPECT_EQ(a.upos, (std::vector<std::string>{"DET", "NOUN", "ADP", "NOUN"}));
  EXPECT_EQ(a.heads, (std::vector<int>{1, -1, 3, 1}));
  EXPECT_EQ(a.deprels, (std::vector<std::string>{"det", "root", "case", "nmod"}));
  const auto& b = sentences[1];
  EXPECT_EQ(b.words, (std::vector<std::u32string>{U"Vuole", U"darmelo"}));
  EXPECT_EQ(b.upos, (std::vector<std::string>{"VERB", "VERB"}));
  EXPECT_EQ(b.heads, (std::vector<int>{-1, 0}));
}

TEST_F(ReadConllu, MalformedLinesNameFileAndLine) {
  const auto path = write("1\tIl\til\tDET\t_\t_\t2\tdet\t_\t_\n2\tlibro\tlibro\n");
  try {
    read_conllu(path);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("riga 2"), std::string::npos) << e.what();
  }
}

using ReadKind = TempFile;

TEST_F(ReadKind, SentencesAndEntities) {
  const auto path = write("Il\tO\nSig.\tO\nMario\tPER\nRossi\tPER\na\tO\nRoma\tLOC\n\r\n\nFiat\tORG\n");
  const auto sentences = read_kind(path);
  ASSERT_EQ(sentences.size(), 2u);
  EXPECT_EQ(sentences[0].words.size(), 6u);
  EXPECT_EQ(spans_from_labels(sentences[0].labels),
            (std::vector<LabelledSpan>{{2, 4, "PER"}, {5, 6, "LOC"}}));
  EXPECT_EQ(spans_from_labels(sentences[1].labels), (std::vector<LabelledSpan>{{0, 1, "ORG"}}));
}

TEST(Split, EveryTenthBlockIsDevelopment) {
  std::size_t dev = 0;
  for (std::size_t i = 0; i < 1000; ++i) {
    const bool is_dev = in_split(i, 10, Split::dev);
    EXPECT_NE(is_dev, in_split(i, 10, Split::train));
    EXPECT_TRUE(in_split(i, 10, Split::all));
    dev += is_dev;
  }
  EXPECT_EQ(dev, 100u);
  EXPECT_TRUE(in_split(90, 10, Split::dev));
  EXPECT_TRUE(in_split(99, 10, Split::dev));
  EXPECT_FALSE(in_split(100, 10, Split::dev));
}

struct BilouCase {
  std::vector<std::uint8_t> tags;  // label 0: B=1 I=2 L=3 U=4; label 1: B=5 ... U=8
  std::vector<EntitySpan> spans;
};

class BilouSpans : public ::testing::TestWithParam<BilouCase> {};

TEST_P(BilouSpans, FromTags) { EXPECT_EQ(spans_from_bilou(GetParam().tags), GetParam().spans); }

INSTANTIATE_TEST_SUITE_P(
    Sequences, BilouSpans,
    ::testing::Values(BilouCase{{0, 1, 2, 3, 0, 4}, {{1, 4, 0}, {5, 6, 0}}},
                      BilouCase{{5, 7, 8, 4}, {{0, 2, 1}, {2, 3, 1}, {3, 4, 0}}},
                      // ill-formed runs are read leniently
                      BilouCase{{1, 1, 0}, {{0, 1, 0}, {1, 2, 0}}},
                      BilouCase{{2, 3, 6}, {{0, 2, 0}, {2, 3, 1}}},
                      BilouCase{{1, 7}, {{0, 1, 0}, {1, 2, 1}}},
                      BilouCase{{}, {}}));

TEST(BilouTransitions, Allowed) {
  EXPECT_TRUE(bilou_allowed(-1, 0));
  EXPECT_TRUE(bilou_allowed(-1, bilou_tag(0, Bilou::begin)));
  EXPECT_FALSE(bilou_allowed(-1, bilou_tag(0, Bilou::inside)));
  EXPECT_TRUE(bilou_allowed(bilou_tag(0, Bilou::begin), bilou_tag(0, Bilou::last)));
  EXPECT_FALSE(bilou_allowed(bilou_tag(0, Bilou::begin), bilou_tag(1, Bilou::last)));
  EXPECT_FALSE(bilou_allowed(bilou_tag(0, Bilou::inside), 0));
  EXPECT_TRUE(bilou_allowed(bilou_tag(0, Bilou::unit), bilou_tag(1, Bilou::unit)));
  EXPECT_FALSE(bilou_final(bilou_tag(2, Bilou::begin)));
  EXPECT_TRUE(bilou_final(bilou_tag(2, Bilou::last)));
}

struct TitleCase {
  const char32_t* word;
  const char32_t* expected;
};

class CapitalsTitleCased : public ::testing::TestWithParam<TitleCase> {};

TEST_P(CapitalsTitleCased, AsTheNameDetectorsPrepareText) {
  EXPECT_EQ(capitals_title_cased(GetParam().word), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Words, CapitalsTitleCased,
                         ::testing::Values(TitleCase{U"rossi", U"Rossi"}, TitleCase{U"dell'immobile", U"Dell'Immobile"},
                                           TitleCase{U"S.p.A.", U"S.P.A."}, TitleCase{U"forlì", U"Forlì"},
                                           TitleCase{U"a", U"A"}, TitleCase{U"RSSMRA80A01H501U", U"Rssmra80A01H501U"},
                                           TitleCase{U"12", U"12"}));

TEST(Deeds, UseOnlyTheGivenNamesAndAreReproducible) {
  NerSentence s1, s2;
  s1.words = {U"Mario", U"Rossi", U"abita", U"a", U"Roma"};
  s1.labels = {"PER", "PER", "O", "O", "LOC"};
  s2.words = {U"Anna", U"De", U"Luca", U"lavora", U"alla", U"Fiat", U"di", U"Torino"};
  s2.labels = {"PER", "PER", "PER", "O", "O", "ORG", "O", "LOC"};
  const auto pools = collect_names({s1, s2});
  ASSERT_EQ(pools.persons.size(), 2u);

  const auto deeds = generate_deeds(pools, 200, 5, 0.3);
  ASSERT_EQ(deeds.size(), 200u);
  EXPECT_EQ(deeds.size() % DEED_DOCUMENT_SENTENCES, 0u);
  std::size_t person_mentions = 0, title_cased = 0;
  for (const auto& s : deeds) {
    ASSERT_EQ(s.words.size(), s.labels.size());
    bool all_capitalised = true;
    for (const auto& w : s.words)
      if (chars::is_lower(w[0])) all_capitalised = false;
    title_cased += all_capitalised;
    for (const auto& span : spans_from_labels(s.labels)) {
      if (span.label != "PER") continue;
      std::u32string name;
      for (std::size_t i = span.first; i < span.last; ++i) name += (i > span.first ? U" " : U"") + chars::lower(s.words[i]);
      const std::set<std::u32string> lowered = {U"mario rossi", U"rossi mario", U"rossi", U"anna de luca",
                                                U"de luca anna", U"luca"};
      EXPECT_TRUE(lowered.count(name)) << chars::to_utf8(name);
      ++person_mentions;
    }
  }
  EXPECT_GT(person_mentions, 100u);
  EXPECT_GT(title_cased, 20u);
  EXPECT_LT(title_cased, 110u);

  const auto again = generate_deeds(pools, 200, 5, 0.3);
  for (std::size_t i = 0; i < deeds.size(); ++i) EXPECT_EQ(deeds[i].words, again[i].words);
}

// Which files of a data folder are entity chapters, words only or treebanks;
// chapters of another name are read as words, for the trainer to choose.
TEST(FindCorpora, DefaultChaptersOthersAsWordsAndWhatIsMissing) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> entities, words;
    bool throws;
  };
  const std::vector<Case> cases = {
      {{"ud-italian/a.conllu", "kind/wikinews_train.tsv", "kind/moro_train.tsv"},
       {"wikinews_train.tsv"}, {"moro_train.tsv"}, false},
      {{"ud-italian/a.conllu", "kind/treebanks_train.tsv", "kind/generated_train.tsv"},
       {}, {"generated_train.tsv", "treebanks_train.tsv"}, false},
      {{"ud-italian/a.conllu"}, {}, {}, true},                // no entity file at all
      {{"kind/wikinews_train.tsv"}, {}, {}, true},            // no treebank
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files.front());
    const fs::path dir = fs::temp_directory_path() / ("velatro_corpora_" + std::to_string(::getpid()));
    for (const auto& f : c.files) {
      fs::create_directories((dir / f).parent_path());
      std::ofstream(dir / f) << "";
    }
    if (c.throws) {
      EXPECT_THROW(find_corpora(dir), std::runtime_error);
    } else {
      const CorpusFiles found = find_corpora(dir);
      std::vector<std::string> entities, words;
      for (const auto& p : found.entity_files) entities.push_back(p.filename().string());
      for (const auto& p : found.unlabelled_files) words.push_back(p.filename().string());
      EXPECT_EQ(entities, c.entities);
      EXPECT_EQ(words, c.words);
      ASSERT_EQ(found.treebanks.size(), 1u);
    }
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace velatro::nlp

#endif
