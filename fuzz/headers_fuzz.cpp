// Fuzz target: the header map against a plain model. The input is a
// program of map operations (add, set, set_values, declare, erase, clear,
// copies, merges, values passed back from the map itself); after every step
// the map must answer lookups as the model does, and at the end hold the
// same names, in the same order, with the same values. Names come from a
// small pool in varying letter case, so operations meet each other's names,
// or from the input as they are. A head written for a client holds only
// names that are tokens.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"
#include "http/header_map.hpp"
#include "http/header_writers.hpp"

namespace {

using ug::http::HeaderMap;
using ug::http::WellKnown;

// The number of a canonical name, none when it is no well-known one.
WellKnown number_of(std::string_view canonical) {
  for (std::size_t i = 1; i <= ug::http::kWellKnownCount; ++i)
    if (ug::http::well_known_name(static_cast<WellKnown>(i)) == canonical) return static_cast<WellKnown>(i);
  return WellKnown::none;
}

// Names in insertion order, each with its values.
using Model = std::vector<std::pair<std::string, std::vector<std::string>>>;

class Input {
 public:
  Input(const std::uint8_t* p, std::size_t n) : s_(reinterpret_cast<const char*>(p), n) {}
  bool empty() const { return s_.empty(); }
  unsigned byte() {
    if (s_.empty()) return 0;
    unsigned b = static_cast<unsigned char>(s_[0]);
    s_.remove_prefix(1);
    return b;
  }
  std::string_view bytes(std::size_t n) {
    n = std::min(n, s_.size());
    std::string_view out = s_.substr(0, n);
    s_.remove_prefix(n);
    return out;
  }

 private:
  std::string_view s_;
};

constexpr std::string_view kPool[] = {
    "Content-Length", "content-type", "HOST",  "x-a",           "X-B",   "Transfer-Encoding",
    "a b",            "x:y",          "Trailer", "cache-control", "x_1", "\xc3\xa9t\xc3\xa9",
    "Set-Cookie",     "connection",   "A",     "www-authenticate",
};

// A name: from the pool with some letters flipped in case, or raw bytes.
std::string name_of(Input& in) {
  unsigned b = in.byte();
  if (b & 0x80) return std::string(in.bytes(b & 0x3f));
  std::string n(kPool[b & 15]);
  unsigned flips = in.byte();
  for (std::size_t i = 0; i < n.size() && i < 8; ++i)
    if ((flips >> i) & 1u) {
      char& c = n[i];
      if (c >= 'a' && c <= 'z')
        c = static_cast<char>(c - 32);
      else if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c + 32);
    }
  // Many distinct names now and then, so maps grow past any small-map path.
  if ((b & 0x70) == 0x70) n += std::to_string(in.byte());
  return n;
}

std::string value_of(Input& in) { return std::string(in.bytes(in.byte() & 0x1f)); }

// Model lookups: the stored name is the canonical form of the given one.
Model::iterator find(Model& m, std::string_view name) {
  std::string key = ug::http::canonical_key(name);
  return std::find_if(m.begin(), m.end(), [&](const auto& e) { return e.first == key; });
}

void model_set(Model& m, std::string_view name, std::vector<std::string> vs) {
  auto it = find(m, name);
  if (it == m.end())
    m.emplace_back(ug::http::canonical_key(name), std::move(vs));
  else
    it->second = std::move(vs);
}

std::string dump(const HeaderMap& h) {
  std::string out;
  for (const auto& f : h) {
    out.append(f.name).append(":");
    for (std::string_view v : f.values) out.append(" [").append(v).append("]");
    out.append("\n");
  }
  return out;
}

std::string dump(const Model& m) {
  std::string out;
  for (const auto& [n, vs] : m) {
    out.append(n).append(":");
    for (const auto& v : vs) out.append(" [").append(v).append("]");
    out.append("\n");
  }
  return out;
}

void check_name(const HeaderMap& h, Model& m, std::string_view name) {
  auto it = find(m, name);
  const bool present = it != m.end();
  UGFUZZ_CHECK(h.has(name) == present, std::string(name));
  auto vs = h.values(name);
  std::size_t want = present ? it->second.size() : 0;
  UGFUZZ_CHECK(vs.size() == want, std::string(name));
  std::size_t i = 0;
  for (std::string_view v : vs) {
    UGFUZZ_CHECK(i < want && v == it->second[i], std::string(name));
    UGFUZZ_CHECK(vs[i] == v);
    ++i;
  }
  std::string_view first = want ? std::string_view(it->second[0]) : std::string_view{};
  UGFUZZ_CHECK(h.get(name) == first, std::string(name));
  auto f = h.first(name);
  UGFUZZ_CHECK(f.has_value() == (want > 0) && (!f || *f == first), std::string(name));
  // The same answers by number for a well-known name.
  if (WellKnown k = number_of(ug::http::canonical_key(name)); k != WellKnown::none) {
    UGFUZZ_CHECK(h.has(k) == present, std::string(name));
    UGFUZZ_CHECK(h.values(k).size() == want, std::string(name));
    UGFUZZ_CHECK(h.get(k) == first, std::string(name));
  }
}

void check_all(const HeaderMap& h, const Model& m) {
  std::string a = dump(h), b = dump(m);
  if (a != b) ugfuzz::fail("the map differs from the model", a + "----\n" + b);
  UGFUZZ_CHECK(h.size() == m.size() && h.empty() == m.empty());
  auto sorted = h.sorted();
  UGFUZZ_CHECK(sorted.size() == m.size());
  for (std::size_t i = 1; i < sorted.size(); ++i) UGFUZZ_CHECK(sorted[i - 1].name < sorted[i].name, "sorted() out of order");
  HeaderMap::SortedOrder order(h);
  UGFUZZ_CHECK(order.size() == sorted.size());
  for (std::size_t i = 0; i < order.size(); ++i) UGFUZZ_CHECK(h.at(order[i]).name == sorted[i].name);
  for (const auto& f : h) UGFUZZ_CHECK(f.id == number_of(f.name), std::string(f.name));
  // The writers against lines built from the sorted fields.
  auto lines_of = [](const std::vector<HeaderMap::Field>& fields, auto skip) {
    std::string out;
    for (const auto& f : fields) {
      if (skip(f.name)) continue;
      for (std::string_view v : f.values) {
        out.append(f.name).append(": ");
        ug::http::append_clean_value(out, v);
        out.append("\r\n");
      }
    }
    return out;
  };
  std::string lines;
  ug::http::append_header_lines(lines, h);
  UGFUZZ_CHECK(lines == lines_of(sorted, [](std::string_view) { return false; }), "written lines");
  const ug::http::WellKnownSet hop = {WellKnown::connection, WellKnown::te, WellKnown::transfer_encoding,
                                      WellKnown::host, WellKnown::set_cookie};
  auto in_hop = [](std::string_view n) {
    return n == "Connection" || n == "Te" || n == "Transfer-Encoding" || n == "Host" || n == "Set-Cookie";
  };
  lines.clear();
  ug::http::append_header_lines_except(lines, h, hop);
  UGFUZZ_CHECK(lines == lines_of(sorted, in_hop), "written lines but a set");
  // A head for a client: every line names a token, and only the names that
  // are none (and those the writer is told to) are left out.
  auto some = [](std::string_view n) { return n.size() % 3 == 0; };
  lines.clear();
  ug::http::append_token_header_lines(lines, h, some);
  ugfuzz::check_written_lines(lines);
  UGFUZZ_CHECK(lines == lines_of(sorted, [&](std::string_view n) { return some(n) || !ug::http::is_token(n); }),
               "written lines of token names");
  // Removing a set in one go leaves what removing its names one by one does.
  HeaderMap all_at_once = h, one_by_one = h;
  all_at_once.erase_all(hop);
  for (std::string_view n : {"Connection", "Te", "Transfer-Encoding", "Host", "Set-Cookie"}) one_by_one.erase(n);
  UGFUZZ_CHECK(dump(all_at_once) == dump(one_by_one), "erase_all");
  UGFUZZ_CHECK(!all_at_once.has_any(hop));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16384) return 0;
  Input in(data, size);
  HeaderMap h;
  Model m;
  for (int step = 0; !in.empty() && step < 4000; ++step) {
    unsigned op = in.byte() % 11;
    std::string name = name_of(in);
    switch (op) {
      case 0:
      case 1: {  // add (twice as likely)
        std::string v = value_of(in);
        h.add(name, v);
        auto it = find(m, name);
        if (it == m.end())
          m.emplace_back(ug::http::canonical_key(name), std::vector<std::string>{v});
        else
          it->second.push_back(v);
        break;
      }
      case 2: {  // set
        std::string v = value_of(in);
        h.set(name, v);
        model_set(m, name, {v});
        break;
      }
      case 3: {  // set_values, possibly none
        unsigned k = in.byte() % 3;
        std::vector<std::string> vs;
        for (unsigned i = 0; i < k; ++i) vs.push_back(value_of(in));
        if (k == 0)
          h.set_values(name, {});
        else if (k == 1)
          h.set_values(name, {vs[0]});
        else
          h.set_values(name, {vs[0], vs[1]});
        model_set(m, name, vs);
        break;
      }
      case 4: {  // declare
        h.declare(name);
        if (find(m, name) == m.end()) m.emplace_back(ug::http::canonical_key(name), std::vector<std::string>{});
        break;
      }
      case 5: {  // erase
        auto it = find(m, name);
        bool had = it != m.end();
        if (had) m.erase(it);
        UGFUZZ_CHECK(h.erase(name) == had, name);
        break;
      }
      case 6: {  // a value of the map itself passed back into it
        std::string other = name_of(in);
        std::string_view v = h.get(other);
        std::string copy(v);
        if (in.byte() & 1) {
          h.add(name, v);
          auto it = find(m, name);
          if (it == m.end())
            m.emplace_back(ug::http::canonical_key(name), std::vector<std::string>{copy});
          else
            it->second.push_back(copy);
        } else {
          h.set(name, v);
          model_set(m, name, {copy});
        }
        break;
      }
      case 7: {  // the values of one name given to another, from the same map
        std::string other = name_of(in);
        auto it = find(m, other);
        std::vector<std::string> vs = it == m.end() ? std::vector<std::string>{} : it->second;
        h.set_values(name, h.values(other));
        model_set(m, name, vs);
        break;
      }
      case 8: {  // copies, both ways
        HeaderMap c(h);
        check_all(c, m);
        if (in.byte() & 1) {
          h = c;
        } else {
          HeaderMap d;
          d.add("X-Other", "1");
          d = c;
          h = std::move(d);
        }
        break;
      }
      case 9: {  // merge another map's fields in
        HeaderMap other;
        Model om;
        unsigned k = in.byte() % 4;
        for (unsigned i = 0; i < k; ++i) {
          std::string n = name_of(in);
          std::string v = value_of(in);
          other.add(n, v);
          auto it = find(om, n);
          if (it == om.end())
            om.emplace_back(ug::http::canonical_key(n), std::vector<std::string>{v});
          else
            it->second.push_back(v);
        }
        if (in.byte() & 1) {
          other.declare(name);
          if (find(om, name) == om.end()) om.emplace_back(ug::http::canonical_key(name), std::vector<std::string>{});
        }
        h.merge_replace(other);
        for (auto& [n, vs] : om) model_set(m, n, vs);
        break;
      }
      case 10:  // clear, now and then
        if (in.byte() < 16) {
          h.clear();
          m.clear();
        }
        break;
    }
    check_name(h, m, name);
    if (step % 64 == 0) check_all(h, m);
  }
  check_all(h, m);
  return 0;
}
