// A smoothed area chart of recent speeds on a canvas, with its axes labelled in the page.
import { setAttrIfChanged, setTextIfChanged } from './dom.js';
import { formatSpeed } from './format.js';
import { tFormat, tStr } from './i18n.js';

const MIN_SCALE_BPS = 100 * 1024;
const HEADROOM = 1.15;
const GUIDE_COLOR = 'rgba(128, 128, 128, 0.22)';

export function chartPoints(values) {
  return Array.isArray(values) && values.length >= 2 ? values : [0, 0, 0, 0];
}

// The speed at the top edge of the chart: what its upper axis label reads.
export function chartScaleTop(values) {
  return Math.max(Math.max(...chartPoints(values)), MIN_SCALE_BPS) * HEADROOM;
}

// Seconds from the oldest sample to now, for the time axis.
export function chartSpanSeconds(values, sampleSeconds) {
  const n = Array.isArray(values) ? values.length : 0;
  return Math.round(Math.max(n, 2) * sampleSeconds);
}

// Faint lines at the top and the middle of the scale, under the curve.
function drawGuides(ctx, width, height) {
  ctx.strokeStyle = GUIDE_COLOR;
  ctx.lineWidth = 1;
  ctx.setLineDash([3, 3]);
  ctx.beginPath();
  for (const y of [5.5, Math.round(height / 2) + 0.5]) {
    ctx.moveTo(0, y);
    ctx.lineTo(width, y);
  }
  ctx.stroke();
  ctx.setLineDash([]);
}

export function drawSmoothAreaChart(canvas, values, lineColor, fillColor) {
  if (!canvas) return;
  const width = canvas.clientWidth;
  const height = canvas.clientHeight;
  if (!width || !height) return;
  const ratio = window.devicePixelRatio || 1;
  const backingWidth = Math.floor(width * ratio);
  const backingHeight = Math.floor(height * ratio);
  if (canvas.width !== backingWidth) canvas.width = backingWidth;
  if (canvas.height !== backingHeight) canvas.height = backingHeight;
  const ctx = canvas.getContext('2d');
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, width, height);
  drawGuides(ctx, width, height);

  const points = chartPoints(values);
  const top = chartScaleTop(values);
  const xy = points.map((v, i) => [
    (i * width) / (points.length - 1),
    height - 3 - (Math.min(v, top) / top) * (height - 8),
  ]);

  const tracePath = () => {
    for (let i = 1; i < xy.length; i++) {
      const [px, py] = xy[i - 1];
      const [nx, ny] = xy[i];
      const mid = (px + nx) / 2;
      ctx.bezierCurveTo(mid, py, mid, ny, nx, ny);
    }
  };

  ctx.beginPath();
  ctx.moveTo(xy[0][0], height);
  ctx.lineTo(xy[0][0], xy[0][1]);
  tracePath();
  ctx.lineTo(xy[xy.length - 1][0], height);
  ctx.closePath();
  const gradient = ctx.createLinearGradient(0, 0, 0, height);
  gradient.addColorStop(0, fillColor);
  gradient.addColorStop(1, 'rgba(56, 189, 248, 0.0)');
  ctx.fillStyle = gradient;
  ctx.fill();

  ctx.beginPath();
  ctx.moveTo(xy[0][0], xy[0][1]);
  tracePath();
  ctx.strokeStyle = lineColor;
  ctx.lineWidth = 1.6;
  ctx.stroke();
}

// Draws the chart and writes its axis labels: the scale's top speed, zero, how far back the
// oldest sample lies and "now". `parts` holds the canvas and the label elements.
// The canvas is painted again only when the values, its size or the pixel ratio changed.
export function renderLabelledChart(parts, values, sampleSeconds, lineColor, fillColor) {
  const canvas = parts.canvas;
  if (!canvas) return;
  const key = `${canvas.clientWidth}x${canvas.clientHeight}@${window.devicePixelRatio || 1}|${Array.isArray(values) ? values.join(',') : ''}`;
  if (canvas.__drawnKey !== key) {
    drawSmoothAreaChart(canvas, values, lineColor, fillColor);
    // An unlaid-out canvas drew nothing; it must be tried again once it shows.
    canvas.__drawnKey = canvas.clientWidth && canvas.clientHeight ? key : '';
  }
  setTextIfChanged(parts.top, formatSpeed(chartScaleTop(values)));
  const span = chartSpanSeconds(values, sampleSeconds);
  setTextIfChanged(parts.start, tFormat('chart.ago', { s: span }));
  setTextIfChanged(parts.now, tStr('chart.now'));
  const points = Array.isArray(values) ? values : [];
  const now = points.length ? points[points.length - 1] : 0;
  const peak = points.length ? Math.max(...points) : 0;
  setAttrIfChanged(parts.canvas, 'aria-label', tFormat('chart.summary', { s: span, now: formatSpeed(now), peak: formatSpeed(peak) }));
}
