#pragma once
// A set of metric families and their text exposition.
//
// Series are registered once, at start-up, with their label values fixed: each Add call names a
// family (created by its first series, with its help text and type) and one label set in it.
// Registration is not thread-safe and must be over before the registry is shared; from then on
// Render may be called from any thread, any number at once, while the series count. The
// returned Counter, Gauge and Histogram pointers are never null and live as long as the
// registry. Families whose series are known only at scrape time (a status code seen, a value
// read from the system) register a collector or a function that Render calls.
//
// Registration errors: a name or label name that is not valid, a family registered before
// with another type, help text or label names, a label set registered twice in one family, a
// histogram with a "le" label or with upper bounds that are not finite and strictly increasing.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/metrics/exposition.h"
#include "platform/metrics/instruments.h"

namespace vmledger::platform::metrics {

// What a collector writes: the samples of its one family, each with its whole label set.
class SampleWriter final {
 public:
  explicit SampleWriter(std::string& out, std::string_view name) : out_(out), name_(name) {}
  void Sample(const Labels& labels, std::uint64_t value);
  void Sample(const Labels& labels, double value);

 private:
  void Start(const Labels& labels);
  std::string& out_;
  const std::string_view name_;
};

class Registry final {
 public:
  Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  ~Registry();

  Result<Counter*> AddCounter(std::string_view name, std::string_view help, Labels labels = {});
  Result<Gauge*> AddGauge(std::string_view name, std::string_view help, Labels labels = {});
  Result<Histogram*> AddHistogram(std::string_view name, std::string_view help, Labels labels,
                                  std::vector<double> upper_bounds);
  // A series whose value `read` gives at each scrape (it runs on the scraping thread).
  Error AddCounterFunc(std::string_view name, std::string_view help, Labels labels, std::function<double()> read);
  Error AddGaugeFunc(std::string_view name, std::string_view help, Labels labels, std::function<double()> read);
  // A counter or gauge family whose samples `collect` writes at each scrape.
  Error AddCollector(std::string_view name, std::string_view help, Type type,
                     std::function<void(SampleWriter&)> collect);

  // The exposition: families in registration order, each with its "# HELP" and "# TYPE" lines
  // and its series in registration order.
  std::string Render() const;

 private:
  struct Family;
  struct Series;
  Result<Series*> AddSeries(std::string_view name, std::string_view help, Type type, Labels labels);

  std::vector<std::unique_ptr<Family>> families_;
};

}  // namespace vmledger::platform::metrics
