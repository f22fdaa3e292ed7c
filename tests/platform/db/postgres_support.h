// The test server, for every test that runs against PostgreSQL: whether
// there is one (VELMOR_TEST_PG, reachable), fresh databases on it, and
// statements run on it with libpq directly.
#pragma once

#include <string>
#include <vector>

namespace pg_test {

// Why no PostgreSQL test can run ("" when the server of VELMOR_TEST_PG
// answers). Asked once per process.
std::string Unavailable();
// The URL of VELMOR_TEST_PG.
std::string AdminUrl();
// A new, empty database on the server; its URL.
std::string NewDatabase();
// The database a URL names.
std::string DatabaseOf(const std::string& url);
// `url` naming database `name` instead.
std::string WithDatabase(const std::string& url, const std::string& name);
// Runs SQL (no parameters); "" or the server's message.
std::string Exec(const std::string& url, const std::string& sql);
// Every row of a query, each column as text ("NULL" for NULL); throws
// std::runtime_error on failure.
std::vector<std::vector<std::string>> Rows(const std::string& url, const std::string& sql);

}  // namespace pg_test
