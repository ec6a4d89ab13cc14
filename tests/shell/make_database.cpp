// Creates an empty SQLite database that claims the given schema version, as a later version
// of the program would leave it.
//
//   make_database <file> <user_version>
#include <sqlite3.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: make_database <file> <user_version>\n", stderr);
    return 2;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(argv[1], &db) != SQLITE_OK) {
    std::fprintf(stderr, "make_database: %s\n", sqlite3_errmsg(db));
    sqlite3_close(db);
    return 1;
  }
  const std::string sql = "PRAGMA user_version = " + std::to_string(std::stoi(argv[2])) + ";";
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return rc == SQLITE_OK ? 0 : 1;
}
