/*
 * Holds the fixed queries and column lists of the listings. Each is built on the first call and
 * then shared by reference for the rest of the run.
 */
#include "cli/listings.h"

namespace zarvo::cli {

const Listing& EncryptionListing() {
  // Both halves of a UNION need the same number of columns in the same order, so each half fills
  // what its table lacks with NULL.
  static const Listing listing{
      "\n\t\tSELECT * FROM (\n"
      "\t\t\tSELECT device as name, device_alias, type, NULL as encrypted, path, "
      "\"mounts\" as osqueryTable\n"
      "\t\t\t\tFROM mounts\n"
      "\t\t\tUNION\n"
      "\t\t\tSELECT name, NULL as device_alias, type, encrypted, NULL as path, "
      "\"disk_encryption\" as osqueryTable\n"
      "\t\t\t\tFROM disk_encryption\n"
      "\t\t) ORDER BY lower(name);\n\t\t",
      {"name", "device_alias", "type", "encrypted", "path"},
      {"name", "device_alias", "type", "encrypted", "path"},
  };
  return listing;
}

const Listing& PackagesListing() {
  // For rpm, version 5.14.0 and release 362.el9 give 5.14.0-362.el9. The longer column list is for
  // CSV, the shorter for the table.
  static const Listing listing{
      "\n\t\tSELECT * FROM (\n"
      "\t\t\tSELECT name, version, source, size, arch, status, \"\" as epoch\n"
      "\t\t\t\tFROM deb_packages\n"
      "\t\t\t\twhere ((status LIKE \"% installed\") or (status LIKE \"% half-installed\") or "
      "(status LIKE \"% half-configured\"))\n"
      "\t\t\tUNION\n"
      "\t\t\tSELECT name, (version || '-' || release) as version, source, size, arch, "
      "\"\" as status, epoch\n"
      "\t\t\t\tFROM rpm_packages\n"
      "\t\t) ORDER BY lower(name);\n\t\t",
      {"name", "version", "source", "arch", "epoch"},
      {"name", "version"},
  };
  return listing;
}

}  // namespace zarvo::cli
