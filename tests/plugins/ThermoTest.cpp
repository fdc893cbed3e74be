/*
 * Checks the temperature converter, the runnable that drives it and the catalog entries that offer
 * both. Each test gets a fresh fake context with a host log in it; the converter factory takes its
 * log from that context and registers its result there, and the runnable factory later resolves
 * the converter from the same place, so the converter has to be made first. Results are judged by
 * the returned float, the logged text and the reference counts of the log and the converter.
 * Failure paths use an empty context pointer, a context lacking the needed service, or a forced
 * allocation failure.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "Thermo.h"
#include "support/CoreFixture.h"
#include "support/FakeContext.h"
#include "vrx/host/HostLog.h"

namespace {

using vrx::RefCountedPtr;
using vrx::host::HostLog;
using vrx::host::LogLine;
using vrx::test::FakeContext;

class ThermoTest : public vrx::test::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    context = RefCountedPtr<FakeContext>(new FakeContext);
    log = RefCountedPtr<HostLog>(new HostLog);
    context->provide<vrx::diagnostic::Log>(RefCountedPtr<vrx::diagnostic::Log>(log));
  }
  void TearDown() override {
    context.reset();
    log.reset();
    CoreTest::TearDown();
  }
  RefCountedPtr<thermo::TemperatureConverter> makeConverter() {
    return RefCountedPtr<thermo::TemperatureConverter>(
        thermo::createTemperatureConverter(RefCountedPtr<vrx::FactoryContext>(context)));
  }

  RefCountedPtr<FakeContext> context;
  RefCountedPtr<HostLog> log;
};

std::uint32_t bits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

TEST_F(ThermoTest, ConversionsAreSinglePrecisionAndLogAfterComputing) {
  struct Case {
    bool fahrenheit;
    float in;
    float expected;
    const char* text;
  };
  // Volatile operands make the expected sums happen at run time, in the written order: 38 * 9 =
  // 342, / 5 = 68.4, + 32 = 100.4, whose nearest float prints as 100.400002.
  volatile float nine = 9.0f, five = 5.0f, thirtyTwo = 32.0f, k = 273.15f;  // keep the compiler honest
  const Case cases[] = {
      {true, 38.0f, ((38.0f * nine) / five) + thirtyTwo,
       "Conversion to Fahrenheit from  Celsius: 38.000000 C -> 100.400002 F"},
      {true, -40.0f, -40.0f, "Conversion to Fahrenheit from  Celsius: -40.000000 C -> -40.000000 F"},
      {false, 15.0f, 15.0f + k, "Conversion to Kelvin from  Celsius: 15.000000 C -> 288.149994 K"},
      {false, 0.0f, 273.15f, "Conversion to Kelvin from  Celsius: 0.000000 C -> 273.149994 K"},
  };
  RefCountedPtr<thermo::TemperatureConverter> converter = makeConverter();
  ASSERT_TRUE(converter.valid());
  for (const Case& c : cases) {
    // Without this the second case would also see the first one's line, and the exact one-line
    // match below would fail.
    log->clear();
    const float got = c.fahrenheit ? converter->toFahrenheit(c.in) : converter->toKelvin(c.in);
    EXPECT_EQ(bits(got), bits(c.expected)) << c.text;
    EXPECT_EQ(log->lines(), (std::vector<LogLine>{{2, c.text}}));
  }
  // Compared as double because 288.15 would itself round to a float near 288.149994, hiding the
  // difference.
  EXPECT_LT(static_cast<double>(converter->toKelvin(15.0f)), 288.15);  // the float sum lies just below
}

TEST_F(ThermoTest, ConverterFactoryHoldsOneLogReferenceAndRegistersItself) {
  // Counts are taken relative to this baseline, since the fixture and the context already hold the
  // log.
  const int logBefore = log->m_counter.value();
  RefCountedPtr<thermo::TemperatureConverter> converter = makeConverter();
  ASSERT_TRUE(converter.valid());
  EXPECT_EQ(log->m_counter.value(), logBefore + 1);
  EXPECT_EQ(context->registered, (std::vector<std::string>{"thermo::TemperatureConverter"}));
  EXPECT_EQ(converter->m_counter.value(), 2);  // ours and the context's
  // The context's reference has to go as well: the count is 2, so reset() alone would leave the
  // converter alive and still holding the log.
  context->services.erase("thermo::TemperatureConverter");
  converter.reset();
  EXPECT_EQ(log->m_counter.value(), logBefore);
}

TEST_F(ThermoTest, ConverterFactoryFailures) {
  EXPECT_FALSE(thermo::createTemperatureConverter(RefCountedPtr<vrx::FactoryContext>()).valid());

  RefCountedPtr<FakeContext> noLog(new FakeContext);
  EXPECT_FALSE(thermo::createTemperatureConverter(RefCountedPtr<vrx::FactoryContext>(noLog)).valid());
  EXPECT_TRUE(noLog->registered.empty());

  // Armed right before the call, after the fixture's own allocations. Unlike the missing log
  // above, which registers nothing, this failure still reaches registration, with an empty holder.
  vrx_testing_failAllocation(1, false);
  EXPECT_FALSE(makeConverter().valid());
  EXPECT_EQ(context->registeredEmpty, (std::vector<bool>{true}));  // the empty holder was offered
  EXPECT_TRUE(log->lines().empty());
}

TEST_F(ThermoTest, RunnableConvertsTwiceAndStopChangesNothing) {
  RefCountedPtr<thermo::TemperatureConverter> converter = makeConverter();
  // Taken while the fixture's context and this test hold the converter, so the one extra reference
  // seen below belongs to the runnable; it survives stop() and goes only with the runnable.
  const int converterBefore = converter->m_counter.value();
  RefCountedPtr<vrx::launcher::Runnable> runnable(
      thermo::createConverterRunnable(RefCountedPtr<vrx::FactoryContext>(context)));
  ASSERT_TRUE(runnable.valid());
  EXPECT_EQ(converter->m_counter.value(), converterBefore + 1);
  runnable->run();
  runnable->stop();
  EXPECT_EQ(converter->m_counter.value(), converterBefore + 1);
  runnable->run();  // run again after stop: the same two lines again
  // Two runs of two lines each give four, so index 2 is the first line of the second run.
  const auto lines = log->lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].text, "Conversion to Fahrenheit from  Celsius: 38.000000 C -> 100.400002 F");
  EXPECT_EQ(lines[1].text, "Conversion to Kelvin from  Celsius: 15.000000 C -> 288.149994 K");
  EXPECT_EQ(lines[2], lines[0]);
  runnable.reset();
  EXPECT_EQ(converter->m_counter.value(), converterBefore);
}

TEST_F(ThermoTest, RunnableFactoryFailures) {
  EXPECT_FALSE(thermo::createConverterRunnable(RefCountedPtr<vrx::FactoryContext>()).valid());
  EXPECT_FALSE(thermo::createConverterRunnable(RefCountedPtr<vrx::FactoryContext>(context)).valid());
  // Only the second call shows up here: the empty context pointer fails before any lookup, while
  // the real context is asked for a converter that nobody has made yet.
  EXPECT_EQ(context->resolved, (std::vector<std::string>{"thermo::TemperatureConverter"}));
  RefCountedPtr<thermo::TemperatureConverter> converter = makeConverter();
  const int before = converter->m_counter.value();
  // Set after the converter exists, so the lookup succeeds and the failure comes later; the
  // unchanged count shows that the reference gained on the way is given back.
  vrx_testing_failAllocation(1, false);
  EXPECT_FALSE(thermo::createConverterRunnable(RefCountedPtr<vrx::FactoryContext>(context)).valid());
  EXPECT_EQ(converter->m_counter.value(), before);
}

TEST_F(ThermoTest, CatalogHasConverterThenRunnable) {
  vrx::Catalog catalog;
  thermo::extendCatalog(&catalog);
  // Stops the test on a wrong count, so the indexing below stays within the entries. The order is
  // part of the check.
  ASSERT_EQ(catalog.count, 2u);
  EXPECT_STREQ(catalog.data[0].interfaceName, "thermo::TemperatureConverter");
  EXPECT_EQ(catalog.data[0].factory, &thermo::createTemperatureConverter);
  EXPECT_STREQ(catalog.data[1].interfaceName, "vrx::launcher::Runnable");
  EXPECT_EQ(catalog.data[1].factory, &thermo::createConverterRunnable);
}

}  // namespace
