import { describe, expect, test } from "vitest";
import { filterSites, groupByProvider, onlineText, placeMenu } from "./SitesSidebar";
import { site } from "../test/fixtures";

const sites = [
  site({ id: "1", name: "Shop", domain: "shop.example.com", provider: "umami", isFavorite: true }),
  site({ id: "2", name: "Blog", domain: "blog.example.org", provider: "clicky" }),
  site({ id: "3", name: "Docs", domain: "docs.shop.io", provider: "umami" }),
];

describe("sites sidebar", () => {
  test.each([
    ["", ["1", "2", "3"]],
    ["   ", ["1", "2", "3"]],
    ["  SHOP ", ["1", "3"]],
    ["example.org", ["2"]],
    ["nothing", []],
  ])("the search %j keeps %j", (q, ids) => {
    expect(filterSites(sites, q).map((s) => s.id)).toEqual(ids);
  });

  test("services are grouped in the order they first occur", () => {
    expect(groupByProvider(sites).map(([p, g]) => [p, g.map((s) => s.id)])).toEqual([
      ["umami", ["1", "3"]],
      ["clicky", ["2"]],
    ]);
  });

  test.each([
    [1, "1 visitor online"],
    [0, "0 visitors online"],
    [1200, "1,200 visitors online"],
    [null, "Visitors online unknown"],
    [undefined, "Visitors online unknown"],
  ])("online count %s reads %s", (count, text) => {
    expect(onlineText(count)).toBe(text);
  });

  test.each([
    [100, 100, { left: 100, top: 100 }],
    [1270, 850, { left: 1080, top: 710 }],
    [2, 3, { left: 8, top: 8 }],
  ])("a menu opened at %i,%i in a 1280x860 window", (x, y, expected) => {
    expect(placeMenu(x, y, 1280, 860)).toEqual(expected);
  });
});
