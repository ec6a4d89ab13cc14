/*
 * Defines the fixed table of the thirty detail reports, in display order, and a lookup that finds
 * an entry by its exact id.
 */
#include "reports/catalogue.hpp"

namespace qm {

namespace {
// Short aliases keep each catalogue row on one line. Among the kinds only Ranked is aliased,
// because the two list kinds appear once each.
constexpr auto Home = ReportGroup::Home;
constexpr auto Popular = ReportGroup::Popular;
constexpr auto Misc = ReportGroup::Misc;
constexpr auto Ranked = ReportKind::Ranked;
}  // namespace

// Each row gives the id, the title, a second identifier, the group and the kind. The third field
// differs from the id in several rows (referrers uses links), so the two must not be swapped.
const std::array<ReportDef, kReportCount> REPORT_CATALOGUE{{
    {"visitors", "Visitors", "visitors-list", Home, ReportKind::Visitors},
    {"actions", "Actions", "actions-list", Home, ReportKind::Actions},
    {"traffic-sources", "Traffic sources", "traffic-sources", Home, Ranked},
    {"engagement-actions", "Engagement (actions)", "engagement-actions", Home, Ranked},
    {"engagement-times", "Engagement (time)", "engagement-times", Home, Ranked},
    {"referrers", "Referrers", "links", Home, Ranked},
    {"referring-domains", "Referring domains", "links-domains", Home, Ranked},
    {"outbound-links", "Outbound links", "links-outbound", Home, Ranked},
    {"searches", "Searches", "searches", Popular, Ranked},
    {"keywords", "Keywords", "searches-keywords", Popular, Ranked},
    {"search-engines", "Search engines", "searches-engines", Popular, Ranked},
    {"pages", "Pages", "pages", Popular, Ranked},
    {"entrance", "Entrance", "pages-entrance", Popular, Ranked},
    {"exit", "Exit", "pages-exit", Popular, Ranked},
    {"downloads", "Downloads", "downloads", Popular, Ranked},
    {"events", "Events", "events", Popular, Ranked},
    {"videos", "Videos", "video", Popular, Ranked},
    {"goals", "Goals", "goals", Popular, Ranked},
    {"split-tests", "Split tests", "split-tests", Popular, Ranked},
    {"campaigns", "Campaigns", "campaigns", Popular, Ranked},
    {"countries", "Countries", "countries", Misc, Ranked},
    {"cities", "Cities", "cities", Misc, Ranked},
    {"regions", "Regions", "regions", Misc, Ranked},
    {"languages", "Languages", "languages", Misc, Ranked},
    {"organizations", "Organizations", "organizations", Misc, Ranked},
    {"hostnames", "Hostnames", "hostnames", Misc, Ranked},
    {"web-browsers", "Web browsers", "web-browsers", Misc, Ranked},
    {"operating-systems", "Operating systems", "operating-systems", Misc, Ranked},
    {"hardware", "Hardware", "hardware", Misc, Ranked},
    {"screen-resolutions", "Screen resolutions", "screen-resolutions", Misc, Ranked},
}};

// A linear scan of thirty rows. It returns the address of a static entry, which stays valid for
// the whole program, or null for an unknown id.
const ReportDef* find_report(std::string_view id) {
  for (const auto& def : REPORT_CATALOGUE) {
    if (def.id == id) return &def;
  }
  return nullptr;
}

}  // namespace qm
