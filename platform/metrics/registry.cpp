/*
 * Keeps metric families in the order they were first registered and renders them as one exposition
 * text. Registration goes through AddSeries(), which finds or creates the family and adds a series
 * without a value; its caller then puts in an instrument or a callback. Collector families bypass
 * this and write their own samples during Render(). Each check comes before the first change, so a
 * refused registration leaves the registry as it was. No lock is taken here, so registering must
 * not overlap with rendering or other registering.
 */
#include "platform/metrics/registry.h"

#include <algorithm>
#include <cmath>
#include <variant>

namespace vmledger::platform::metrics {

// One label set of a family and the source of its value. The instruments sit behind pointers of
// their own, so the addresses handed to callers hold however many series are added later.
struct Registry::Series {
  Labels labels;
  std::string label_text;  // `a="x",b="y"`, rendered once
  // Holds monostate only between AddSeries() and the caller that fills it in.
  std::variant<std::monostate, std::unique_ptr<Counter>, std::unique_ptr<Gauge>, std::unique_ptr<Histogram>,
               std::function<double()>>
      value;
  std::vector<std::string> bucket_labels;  // histograms: the whole `{...,le="b"}` of each bucket
};

// All series under one metric name. The first registration fixes the help, the type and the label
// names, and later ones must match them.
struct Registry::Family {
  std::string name;
  std::string help;
  Type type;
  std::vector<std::string> label_names;
  std::vector<std::unique_ptr<Series>> series;
  std::function<void(SampleWriter&)> collect;  // set for collector families, which hold no series
};

namespace {

std::vector<std::string> NamesOf(const Labels& labels) {
  std::vector<std::string> names;
  for (const auto& label : labels) names.push_back(label.first);
  return names;
}

// Writes a sample up to the blank before its value; the caller adds the value and the line feed.
// `braces` is either empty or complete with its own braces.
void AppendSample(std::string& out, std::string_view name, std::string_view suffix, std::string_view braces) {
  out += name;
  out += suffix;
  out += braces;
  out += ' ';
}

std::string Braced(std::string_view label_text) {
  return label_text.empty() ? std::string() : "{" + std::string(label_text) + "}";
}

}  // namespace

void SampleWriter::Start(const Labels& labels) {
  out_ += name_;
  if (!labels.empty()) {
    out_ += '{';
    out_ += LabelText(labels);
    out_ += '}';
  }
  out_ += ' ';
}

// Integers have their own overload so that counts above 2^53 keep all their digits, which a double
// could not hold.
void SampleWriter::Sample(const Labels& labels, std::uint64_t value) {
  Start(labels);
  AppendValue(out_, value);
  out_ += '\n';
}

void SampleWriter::Sample(const Labels& labels, double value) {
  Start(labels);
  AppendValue(out_, value);
  out_ += '\n';
}

Registry::Registry() = default;
// Defined here, below Series and Family, because destroying them through unique_ptr needs the
// complete types.
Registry::~Registry() = default;

Result<Registry::Series*> Registry::AddSeries(std::string_view name, std::string_view help, Type type,
                                              Labels labels) {
  const std::string quoted = "metrics: \"" + std::string(name) + "\": ";
  if (!ValidMetricName(name)) return Error::New(quoted + "invalid metric name");
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (!ValidLabelName(labels[i].first)) return Error::New(quoted + "invalid label name \"" + labels[i].first + "\"");
    // AddHistogram() adds its own "le" label to every bucket, and a second one would clash with
    // it.
    if (type == Type::kHistogram && labels[i].first == "le") return Error::New(quoted + "label \"le\" is reserved");
    for (std::size_t j = 0; j < i; ++j) {
      if (labels[j].first == labels[i].first) return Error::New(quoted + "label \"" + labels[i].first + "\" twice");
    }
  }
  Family* family = nullptr;
  for (const auto& f : families_) {
    if (f->name == name) family = f.get();
  }
  // The names are compared in order, so a family begun with labels a, b refuses b, a. Once they
  // match, two series can differ only in their label values, and the same values again are refused
  // as a duplicate.
  if (family == nullptr) {
    auto created = std::make_unique<Family>();
    created->name = name;
    created->help = help;
    created->type = type;
    created->label_names = NamesOf(labels);
    family = created.get();
    families_.push_back(std::move(created));
  } else if (family->collect || family->type != type || family->help != help ||
             family->label_names != NamesOf(labels)) {
    return Error::New(quoted + "registered before with another type, help or label names");
  } else {
    for (const auto& s : family->series) {
      if (s->labels == labels) return Error::New(quoted + "label set {" + s->label_text + "} registered twice");
    }
  }
  auto series = std::make_unique<Series>();
  // The text has to be rendered before the labels are moved away.
  series->label_text = LabelText(labels);
  series->labels = std::move(labels);
  family->series.push_back(std::move(series));
  return family->series.back().get();
}

// The registry keeps ownership of the counter; the pointer returned is valid as long as the
// registry lives. AddGauge() and AddHistogram() work the same way.
Result<Counter*> Registry::AddCounter(std::string_view name, std::string_view help, Labels labels) {
  auto series = AddSeries(name, help, Type::kCounter, std::move(labels));
  if (!series) return series.error();
  auto& value = (*series)->value.emplace<std::unique_ptr<Counter>>(std::make_unique<Counter>());
  return value.get();
}

Result<Gauge*> Registry::AddGauge(std::string_view name, std::string_view help, Labels labels) {
  auto series = AddSeries(name, help, Type::kGauge, std::move(labels));
  if (!series) return series.error();
  auto& value = (*series)->value.emplace<std::unique_ptr<Gauge>>(std::make_unique<Gauge>());
  return value.get();
}

Result<Histogram*> Registry::AddHistogram(std::string_view name, std::string_view help, Labels labels,
                                          std::vector<double> upper_bounds) {
  // The "+Inf" bucket is implicit, so a caller may write it or leave it out: 0.1, 1, +Inf becomes
  // two bounds and three buckets. Just one is removed, and an infinity anywhere else fails the
  // check below.
  if (!upper_bounds.empty() && upper_bounds.back() == INFINITY) upper_bounds.pop_back();
  for (std::size_t i = 0; i < upper_bounds.size(); ++i) {
    if (!std::isfinite(upper_bounds[i]) || (i > 0 && !(upper_bounds[i - 1] < upper_bounds[i]))) {
      return Error::New("metrics: \"" + std::string(name) + "\": bucket bounds must be finite and increasing");
    }
  }
  // Comparing with the family's first series is enough, since each later one had to match it to
  // get in. This runs ahead of AddSeries() so that a mismatch adds nothing. If the family is of
  // another type, `first` is null and AddSeries() reports the conflict.
  for (const auto& f : families_) {
    if (f->name != name || f->series.empty()) continue;
    const auto* first = std::get_if<std::unique_ptr<Histogram>>(&f->series.front()->value);
    if (first != nullptr && !std::equal((*first)->upper_bounds().begin(), (*first)->upper_bounds().end(),
                                        upper_bounds.begin(), upper_bounds.end())) {
      return Error::New("metrics: \"" + std::string(name) + "\": registered before with other bucket bounds");
    }
  }
  auto added = AddSeries(name, help, Type::kHistogram, std::move(labels));
  if (!added) return added.error();
  Series& series = **added;
  // With the label a="x" and the bound 0.5 the result is {a="x",le="0.5"}; without labels it is
  // {le="0.5"}. These texts never change, so they are built once rather than at each scrape.
  const std::string prefix = series.label_text.empty() ? "{le=\"" : "{" + series.label_text + ",le=\"";
  for (const double bound : upper_bounds) {
    std::string text = prefix;
    AppendValue(text, bound);
    series.bucket_labels.push_back(text + "\"}");
  }
  // Comes last, to match the order of the counts in a histogram's snapshot.
  series.bucket_labels.push_back(prefix + "+Inf\"}");
  auto& value = series.value.emplace<std::unique_ptr<Histogram>>(std::make_unique<Histogram>(upper_bounds));
  return value.get();
}

// `read` is called by each Render(), on the thread that renders, so whatever it refers to must
// stay alive as long as the registry can be rendered.
Error Registry::AddCounterFunc(std::string_view name, std::string_view help, Labels labels,
                               std::function<double()> read) {
  auto series = AddSeries(name, help, Type::kCounter, std::move(labels));
  if (!series) return series.error();
  (*series)->value = std::move(read);
  return {};
}

Error Registry::AddGaugeFunc(std::string_view name, std::string_view help, Labels labels,
                             std::function<double()> read) {
  auto series = AddSeries(name, help, Type::kGauge, std::move(labels));
  if (!series) return series.error();
  (*series)->value = std::move(read);
  return {};
}

Error Registry::AddCollector(std::string_view name, std::string_view help, Type type,
                             std::function<void(SampleWriter&)> collect) {
  const std::string quoted = "metrics: \"" + std::string(name) + "\": ";
  if (!ValidMetricName(name)) return Error::New(quoted + "invalid metric name");
  // A SampleWriter writes the bare family name only, without the "_bucket", "_sum" and "_count"
  // suffixes a histogram needs.
  if (type == Type::kHistogram) return Error::New(quoted + "a collector writes counters or gauges");
  for (const auto& f : families_) {
    // A collector has its name to itself: a family of that name refuses it here, and AddSeries()
    // later refuses to add to a collector's family.
    if (f->name == name) return Error::New(quoted + "registered before");
  }
  auto family = std::make_unique<Family>();
  family->name = name;
  family->help = help;
  family->type = type;
  family->collect = std::move(collect);
  families_.push_back(std::move(family));
  return {};
}

// Callbacks and collectors run inside this call, so its duration includes theirs. Values are read
// one after another while other threads may go on counting, so the text is not a snapshot of a
// single moment.
std::string Registry::Render() const {
  std::string out;
  out.reserve(8192);
  for (const auto& family : families_) {
    out += "# HELP ";
    out += family->name;
    out += ' ';
    AppendHelp(out, family->help);
    out += "\n# TYPE ";
    out += family->name;
    out += ' ';
    out += TypeName(family->type);
    out += '\n';
    if (family->collect) {
      // The writer appends straight to `out` and ends with this block, so a collector must not
      // keep it.
      SampleWriter writer(out, family->name);
      family->collect(writer);
      continue;
    }
    for (const auto& series : family->series) {
      const std::string braces = Braced(series->label_text);
      if (const auto* c = std::get_if<std::unique_ptr<Counter>>(&series->value)) {
        AppendSample(out, family->name, "", braces);
        AppendValue(out, (*c)->Value());
      } else if (const auto* g = std::get_if<std::unique_ptr<Gauge>>(&series->value)) {
        AppendSample(out, family->name, "", braces);
        AppendValue(out, (*g)->Value());
      } else if (const auto* read = std::get_if<std::function<double()>>(&series->value)) {
        AppendSample(out, family->name, "", braces);
        AppendValue(out, (*read)());
      } else if (const auto* h = std::get_if<std::unique_ptr<Histogram>>(&series->value)) {
        // Buckets, sum and count all come from one snapshot, so the "+Inf" bucket equals the
        // count. With bounds 1 and 2 and the observations 0.5, 1.5 and 9, the buckets read 1, 2,
        // 3, the sum 11 and the count 3.
        const Histogram::Snapshot snapshot = (*h)->Read();
        for (std::size_t i = 0; i < snapshot.cumulative.size(); ++i) {
          AppendSample(out, family->name, "_bucket", series->bucket_labels[i]);
          AppendValue(out, snapshot.cumulative[i]);
          out += '\n';
        }
        AppendSample(out, family->name, "_sum", braces);
        AppendValue(out, snapshot.sum);
        out += '\n';
        AppendSample(out, family->name, "_count", braces);
        AppendValue(out, snapshot.count);
      }
      // Ends the line of a single-valued series, or the "_count" line of a histogram, whose other
      // lines have ended themselves.
      out += '\n';
    }
  }
  return out;
}

}  // namespace vmledger::platform::metrics
