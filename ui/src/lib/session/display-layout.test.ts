import { describe, expect, it } from "vitest";
import { ManualScheduler } from "../../test-support/manual-scheduler";
import {
  canPopOutDisplay,
  fitMaxShort,
  fitPicture,
  requestedViews,
  tileDisplays,
  ViewSender,
  wantedDisplays,
  type DisplayInfo,
  type StreamView,
} from "./display-layout";

const d = (index: number, x: number, width = 1920, height = 1080, name = `D${index}`): DisplayInfo => ({
  index,
  name,
  x,
  y: 0,
  width,
  height,
  primary: index === 0,
});
const THREE = [d(0, 0), d(1, 1920), d(2, 3840)];

describe("wanted displays", () => {
  it.each([
    ["one stream: only the wanted one", THREE, "D1", 0, 1, [], false, [1]],
    ["unknown name falls back to the current display", THREE, "gone", 2, 4, [], false, [2]],
    ["all displays, first the wanted one, then index order", THREE, "D2", 0, 4, [], true, [2, 0, 1]],
    ["popped-out displays join the first", THREE, "D0", 0, 4, [2], false, [0, 2]],
    ["over the stream limit popped-out ones are kept first", THREE, "D0", 0, 2, [2], true, [0, 2]],
    ["over the stream limit the rest fill in index order", THREE, "D2", 0, 2, [], true, [2, 0]],
    ["no displays: nothing", [], null, 0, 4, [], true, []],
  ] as const)("%s", (_what, displays, want, current, max, popped, all, expected) => {
    expect(wantedDisplays(displays, want, current, max, new Set(popped), all)).toEqual(expected);
  });
});

describe("sizes asked for", () => {
  it.each([
    [{ w: 1920, h: 1080 }, 1080],
    [{ w: 320, h: 180 }, 360],
    [{ w: 4000, h: 2500 }, 0],
    [null, 0],
  ])("a 3840x2160 display in %j asks for %i", (area, expected) => {
    expect(fitMaxShort(3840, 2160, area)).toBe(expected);
  });

  it("tiles two displays over the viewport, each asking for its tile", () => {
    const views = requestedViews([0, 1], [d(0, 0, 3840, 2160), d(1, 3840, 3840, 2160)], { w: 1920, h: 1080 }, false, () => undefined);
    expect(views).toEqual([
      { display: 0, maxShort: 540 },
      { display: 1, maxShort: 540 },
    ]);
  });

  it("a popped-out display fits its own window, and native scale asks for full size", () => {
    const displays = [d(0, 0, 3840, 2160), d(1, 3840, 3840, 2160)];
    const popout = (i: number) => (i === 1 ? { w: 1280, h: 720 } : undefined);
    expect(requestedViews([0, 1], displays, { w: 1920, h: 1080 }, false, popout)).toEqual([
      { display: 0, maxShort: 1080 },
      { display: 1, maxShort: 720 },
    ]);
    expect(requestedViews([0, 1], displays, { w: 1920, h: 1080 }, true, popout).map((v) => v.maxShort)).toEqual([0, 0]);
  });
});

describe("tiles", () => {
  it("keeps the host's arrangement, shifted to the origin and scaled into the area", () => {
    const { tiles, total } = tileDisplays(
      [
        { x: -1920, y: 0, w: 1920, h: 1080 },
        { x: 0, y: 0, w: 1920, h: 1080 },
      ],
      { w: 1920, h: 1080 },
    );
    expect(tiles).toEqual([
      { x: 0, y: 0, w: 960, h: 540 },
      { x: 960, y: 0, w: 960, h: 540 },
    ]);
    expect(total).toEqual({ w: 1920, h: 540 });
  });

  it("places overlapping displays side by side in list order", () => {
    const { tiles } = tileDisplays(
      [
        { x: 0, y: 0, w: 1920, h: 1080 },
        { x: 100, y: 100, w: 1280, h: 720 },
      ],
      null,
      0.5,
    );
    expect(tiles).toEqual([
      { x: 0, y: 0, w: 960, h: 540 },
      { x: 960, y: 0, w: 640, h: 360 },
    ]);
  });

  it("fits a picture, keeping its own size when it would grow by under 4 %", () => {
    expect(fitPicture(1000, 500, { w: 1030, h: 600 })).toEqual({ w: 1000, h: 500, exact: true });
    expect(fitPicture(1000, 500, { w: 1100, h: 600 })).toEqual({ w: 1100, h: 550, exact: false });
    expect(fitPicture(1920, 1080, { w: 960, h: 960 })).toEqual({ w: 960, h: 540, exact: false });
  });
});

describe("pop-out rules", () => {
  const base = { displays: THREE, live: true, maxStreams: 2, extensionBusy: false, opening: new Set<number>() };
  it("keeps one wanted display in the main view and the stream limit", () => {
    const popped = new Set([1]);
    const wanted = [0, 1];
    expect(canPopOutDisplay({ ...base, index: 2, popped, wanted })).toBe(false);
    expect(canPopOutDisplay({ ...base, index: 0, popped, wanted })).toBe(false);
    expect(canPopOutDisplay({ ...base, index: 1, popped: new Set(), wanted: [0] })).toBe(true);
    expect(canPopOutDisplay({ ...base, index: 1, popped: new Set(), wanted: [0], live: false })).toBe(false);
    expect(canPopOutDisplay({ ...base, index: 1, popped: new Set(), wanted: [0], maxStreams: 1 })).toBe(false);
    expect(canPopOutDisplay({ ...base, index: 1, popped: new Set(), wanted: [0], extensionBusy: true })).toBe(false);
  });
});

describe("view sender", () => {
  it("sends at the start of continuous resizing and once 400 ms after the last change", () => {
    const clock = new ManualScheduler();
    const sent: StreamView[][] = [];
    const sender = new ViewSender(clock, (s) => sent.push(s));
    let short = 1080;
    const wanted = () => [{ display: 0, maxShort: short }];
    sender.offer(wanted);
    for (let i = 0; i < 20; i++) {
      clock.advance(50);
      short -= 10;
      sender.offer(wanted);
    }
    expect(sent).toHaveLength(1);
    clock.advance(399);
    expect(sent).toHaveLength(1);
    clock.advance(1);
    expect(sent).toEqual([[{ display: 0, maxShort: 1080 }], [{ display: 0, maxShort: 880 }]]);
  });

  it("sends a change of displays at once and never the same list twice", () => {
    const clock = new ManualScheduler();
    const sent: StreamView[][] = [];
    const sender = new ViewSender(clock, (s) => sent.push(s));
    sender.offer(() => [{ display: 0, maxShort: 0 }]);
    sender.offer(() => [{ display: 0, maxShort: 0 }]);
    sender.offer(() => [{ display: 1, maxShort: 0 }]);
    clock.advance(1000);
    expect(sent.map((s) => s[0].display)).toEqual([0, 1]);
  });
});
