/*
 * Turns the SQL scripts embedded in the program into a sorted migration list and hands it, with
 * the pool options, to the database layer. The file name of each script supplies its version and
 * description, while the SQL text is viewed in place, not copied. The list is built on first use
 * and then shared by later calls.
 */
#include "storage/database.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

namespace qm::storage {
namespace embedded {
struct Script {
  const char* file;
  const unsigned char* data;
  std::size_t size;
};
extern const Script kScripts[];
extern const std::size_t kScriptCount;
}  // namespace embedded

namespace {

// "004_approle.sql" -> version 4, description "approle"; underscores after the version read as spaces.
std::vector<db::Migration> parse_embedded() {
  std::vector<db::Migration> out;
  static std::vector<std::string> descriptions;  // owns the description texts for the program's life
  // Reserving for every script means no push_back reallocates, so references to earlier
  // descriptions stay valid, short strings stored inline included.
  descriptions.reserve(embedded::kScriptCount);
  for (std::size_t i = 0; i < embedded::kScriptCount; ++i) {
    std::string_view file = embedded::kScripts[i].file;
    auto underscore = file.find('_');
    auto dot = file.rfind(".sql");
    if (underscore == std::string_view::npos || dot == std::string_view::npos || dot < underscore) continue;
    std::int64_t version = 0;
    auto [p, ec] = std::from_chars(file.data(), file.data() + underscore, version);
    // The whole prefix must be a number: "004" gives 4, while "4a" stops at the letter and the
    // script is skipped.
    if (ec != std::errc() || p != file.data() + underscore) continue;
    // For "004_add_index.sql" the underscore is at 3 and the dot at 13, so 9 characters are taken:
    // "add_index", then "add index".
    std::string description(file.substr(underscore + 1, dot - underscore - 1));
    std::replace(description.begin(), description.end(), '_', ' ');
    descriptions.push_back(std::move(description));
    out.push_back({version, descriptions.back(),
                   std::string_view(reinterpret_cast<const char*>(embedded::kScripts[i].data),
                                    embedded::kScripts[i].size)});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.version < b.version; });
  return out;
}

}  // namespace

db::PoolOptions pool_options(const std::filesystem::path& path) {
  db::PoolOptions o;
  o.path = path;
  return o;  // the defaults of PoolOptions are the system's settings
}

std::span<const db::Migration> embedded_migrations() {
  // A function-local static is initialised once, even with concurrent first calls, and the
  // returned span stays valid because the vector is never changed afterwards.
  static const std::vector<db::Migration> migrations = parse_embedded();
  return migrations;
}

boost::asio::awaitable<std::expected<std::shared_ptr<qm::db::Pool>, qm::Failure>> open_database(
    const std::filesystem::path& path) {
  co_return co_await db::Pool::open(pool_options(path));
}

boost::asio::awaitable<std::expected<void, qm::Failure>> run_migrations(qm::db::Pool& pool) {
  co_return co_await db::run_migrations(pool, embedded_migrations());
}

}  // namespace qm::storage
