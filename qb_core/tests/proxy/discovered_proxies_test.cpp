/*
 * Checks how proxies that worked are remembered per network: a single entry and its JSON form,
 * then the bounded list, then the store that keeps the list as JSON text under one preferences
 * key. An entry is identified by its fingerprint, host and port, and the list runs newest first,
 * so the list cases check order as well as size. The store case goes through MemoryPreferences,
 * which lets it plant damaged values and look at the raw text written back.
 */
#include "qb_core/proxy/discovered_proxies.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "qb_core/settings/preferences.hpp"
#include "qb_core/util/json_write.hpp"

namespace qb {
namespace {

// Dereferenced without a check, so the literal must stay a time that parseIsoTime accepts.
const MillisTime kDpT0 = *parseIsoTime("2026-05-01T10:00:00Z");

// Scheme, auth and user name keep the defaults of the type, so two of these entries differ by
// fingerprint, host or port alone.
DiscoveredProxy dpEntry(std::string fingerprint, std::string host, int port = 3128) {
  DiscoveredProxy e;
  e.fingerprint = std::move(fingerprint);
  e.host = std::move(host);
  e.port = port;
  e.source = "env";
  e.validatedAt = kDpT0;
  return e;
}

TEST(DiscoveredProxy, OfKeepsTheUserNameButNeverThePassword) {
  ProxyCandidate c{"proxy.lan", 8080, "http", "gsettings", "alice", "s3cret"};
  auto e = DiscoveredProxy::of(c, kDpT0, ProxyAuth::basic, "net-1");
  EXPECT_EQ(e.username, "alice");
  auto text = json::write(e.toJson());
  // The whole text is compared, which pins the key order and the three-digit milliseconds as well
  // as the values.
  EXPECT_EQ(text, R"({"fingerprint":"net-1","host":"proxy.lan","port":8080,"scheme":"http","auth":"basic",)"
                  R"("source":"gsettings","validatedAt":"2026-05-01T10:00:00.000Z","username":"alice"})");
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(e.toString(), "DiscoveredProxy(proxy.lan:8080, gsettings, basic)");

  // An empty user name is no user name, and the key is left out.
  c.username = "";
  auto bare = DiscoveredProxy::of(c, kDpT0, ProxyAuth::none, "net-1");
  EXPECT_FALSE(bare.username);
  EXPECT_EQ(json::write(bare.toJson()).find("username"), std::string::npos);
  // fromJson returns an optional, so the comparison also fails when the entry is refused.
  EXPECT_EQ(DiscoveredProxy::fromJson(bare.toJson()), bare);
  EXPECT_EQ(DiscoveredProxy::fromJson(e.toJson()), e);
}

TEST(DiscoveredProxy, ReadsLeniently) {
  struct Case {
    const char* json;
    bool kept;
  };
  // A fractional port is cut to a whole number before the range 1 to 65535 is checked: 65535.9
  // becomes 65535 and is kept, 0.9 becomes 0 and is refused. A port given as text is refused, as
  // is a missing or unreadable time.
  const Case cases[] = {
      {R"({"fingerprint":"n","host":"h","port":1,"validatedAt":"2026-05-01T10:00:00Z"})", true},
      {R"({"fingerprint":"n","host":"h","port":65535.9,"validatedAt":"2026-05-01T10:00:00Z"})", true},
      {R"({"fingerprint":"n","host":"h","port":3128})", false},
      {R"({"fingerprint":"n","host":"h","port":0,"validatedAt":"2026-05-01T10:00:00Z"})", false},
      {R"({"fingerprint":"n","host":"h","port":0.9,"validatedAt":"2026-05-01T10:00:00Z"})", false},
      {R"({"fingerprint":"n","host":"h","port":65536,"validatedAt":"2026-05-01T10:00:00Z"})", false},
      {R"({"fingerprint":"n","host":"h","port":"3128","validatedAt":"2026-05-01T10:00:00Z"})", false},
      {R"({"fingerprint":"n","host":"","port":3128,"validatedAt":"2026-05-01T10:00:00Z"})", false},
      {R"({"host":"h","port":3128,"validatedAt":"2026-05-01T10:00:00Z"})", false},
      {R"({"fingerprint":"n","host":"h","port":3128,"validatedAt":"yesterday"})", false},
      {R"({"fingerprint":"n","host":"h","port":3128,"validatedAt":12})", false},
      {R"(["n","h",3128])", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DiscoveredProxy::fromJson(boost::json::parse(c.json)).has_value(), c.kept) << c.json;

  // Defaults for the optional keys, and a zone turned into UTC.
  auto e = DiscoveredProxy::fromJson(boost::json::parse(
      R"({"fingerprint":"n","host":"h","port":3128.7,"auth":"digest","username":"","validatedAt":"2026-05-01T12:00:00+02:00"})"));
  // Ends the test on a refused entry, because the lines below dereference the optional.
  ASSERT_TRUE(e);
  EXPECT_EQ(e->port, 3128);
  EXPECT_EQ(e->scheme, "http");
  EXPECT_EQ(e->source, "unknown");
  // An auth name that is not known, here "digest", costs the entry nothing but that value.
  EXPECT_EQ(e->auth, ProxyAuth::unknown);
  EXPECT_FALSE(e->username);
  // 12:00 at +02:00 is 10:00 UTC.
  EXPECT_EQ(e->validatedAt, kDpT0);
}

TEST(DiscoveredProxyList, UpsertMovesToTheFrontAndKeepsEightForAllNetworks) {
  DiscoveredProxyList list;
  // Even numbers go to "even" and odd ones to "odd". Each upsert goes to the front, so the list
  // ends as p7 down to p0.
  for (int i = 0; i < 8; ++i) list.upsert(dpEntry(i % 2 ? "odd" : "even", "p" + std::to_string(i)));
  ASSERT_EQ(list.proxies().size(), 8u);
  EXPECT_EQ(list.proxies().front().host, "p7");
  EXPECT_EQ(list.proxies().back().host, "p0");

  // The ninth drops the oldest, whatever its network.
  list.upsert(dpEntry("third", "p8"));
  ASSERT_EQ(list.proxies().size(), 8u);
  EXPECT_EQ(list.proxies().front().host, "p8");
  EXPECT_EQ(list.proxies().back().host, "p1");

  // The same network and proxy again replaces the entry and moves it first;
  // the same proxy on another network is a separate entry.
  auto again = dpEntry("odd", "p3");
  // The source is not part of the identity, so this entry still matches the old p3; the changed
  // value shows that the new contents replace the old.
  again.source = "pac";
  list.upsert(again);
  EXPECT_EQ(list.proxies().size(), 8u);
  EXPECT_EQ(list.proxies().front(), again);
  // p3, p7, p5 and p1 are still there, so replacing an entry in a full list pushes nothing out.
  EXPECT_EQ(list.forFingerprint("odd").proxies().size(), 4u);
  list.upsert(dpEntry("even", "p3"));
  EXPECT_EQ(list.proxies()[0].fingerprint, "even");
  EXPECT_EQ(list.proxies()[1], again);

  // That new entry pushed out p1, the oldest.
  auto odd = list.forFingerprint("odd");
  ASSERT_EQ(odd.proxies().size(), 3u);
  // The filtered list keeps the order of the full one: p3 was upserted last, then p7, then p5.
  EXPECT_EQ(odd.proxies()[0].host, "p3");
  EXPECT_EQ(odd.proxies()[1].host, "p7");
  EXPECT_EQ(odd.proxies()[2].host, "p5");
  EXPECT_TRUE(list.forFingerprint("none").proxies().empty());
}

TEST(DiscoveredProxyList, RemovesAnIpv6EntryByItsBracketedHostPort) {
  DiscoveredProxyList list;
  list.upsert(dpEntry("n", "fd00::1", 3128));
  list.upsert(dpEntry("other", "fd00::1", 3128));
  EXPECT_EQ(list.proxies().front().hostPort(), "[fd00::1]:3128");
  // remove compares with the text of hostPort(), so the address without brackets matches nothing
  // and both entries stay.
  list.remove("n", "fd00::1:3128");
  EXPECT_EQ(list.proxies().size(), 2u);
  // The fingerprint has to match too, which is why the same proxy on "other" survives.
  list.remove("n", "[fd00::1]:3128");
  ASSERT_EQ(list.proxies().size(), 1u);
  EXPECT_EQ(list.proxies().front().fingerprint, "other");
}

TEST(DiscoveredProxyList, FromJsonDropsBadEntriesAndKeepsTheFirstEightGood) {
  boost::json::array a;
  a.push_back("not an entry");
  for (int i = 0; i < 10; ++i) {
    // The array ends up with ten good and two bad elements. Bad ones take up no place among the
    // eight, so p0 to p7 stay and p8 and p9 are cut.
    a.push_back(dpEntry("n", "p" + std::to_string(i)).toJson());
    if (i == 2) a.push_back(boost::json::parse(R"({"fingerprint":"n","host":"","port":1})"));
  }
  auto list = DiscoveredProxyList::fromJson(a);
  ASSERT_EQ(list.proxies().size(), 8u);
  // The array order is taken over as it stands; upserting the elements one by one would have
  // turned it round.
  EXPECT_EQ(list.proxies()[0].host, "p0");
  EXPECT_EQ(list.proxies()[7].host, "p7");
  EXPECT_TRUE(DiscoveredProxyList::fromJson(boost::json::parse(R"({"a":1})")).proxies().empty());
  EXPECT_EQ(DiscoveredProxyList::fromJson(list.toJson()), list);
}

TEST(DiscoveredProxyStore, ReadsDamagedValuesAsEmptyAndWritesTheWholeList) {
  auto prefs = std::make_shared<MemoryPreferences>();
  DiscoveredProxyStore store(prefs);
  // In turn: text that is not JSON, JSON that is not an array, and two values that are not
  // strings.
  const PrefsValue damaged[] = {PrefsValue(std::string("not json [")), PrefsValue(std::string(R"({"x":1})")),
                                PrefsValue(std::int64_t{5}), PrefsValue(std::vector<std::string>{"a"})};
  for (const auto& v : damaged) {
    prefs->set("proxyCandidates", v);
    EXPECT_TRUE(store.load().proxies().empty());
  }

  // A damaged value is overwritten by the next change.
  store.upsert(dpEntry("n", "a"));
  store.upsert(dpEntry("m", "b"));
  store.upsert(dpEntry("n", "c"));
  auto raw = prefs->get("proxyCandidates");
  ASSERT_TRUE(raw && std::holds_alternative<std::string>(*raw));
  // The preference holds the JSON of the whole list as one string, so parsing it by hand must give
  // what load() gives.
  EXPECT_EQ(DiscoveredProxyList::fromJson(boost::json::parse(std::get<std::string>(*raw))), store.load());
  ASSERT_EQ(store.forFingerprint("n").proxies().size(), 2u);
  EXPECT_EQ(store.forFingerprint("n").proxies()[0].host, "c");

  // Takes out one of the three entries and leaves b on "m" and a on "n".
  store.remove("n", "c:3128");
  EXPECT_EQ(store.load().proxies().size(), 2u);
  store.clear();
  // Clearing removes the key itself and does not write an empty list.
  EXPECT_FALSE(prefs->get("proxyCandidates"));
  EXPECT_TRUE(store.load().proxies().empty());
}

}  // namespace
}  // namespace qb
