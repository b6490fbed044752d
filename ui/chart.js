// A smoothed area chart of recent speeds on a canvas.

const MIN_SCALE_BPS = 100 * 1024;

export function chartPoints(values) {
  return Array.isArray(values) && values.length >= 2 ? values : [0, 0, 0, 0];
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

  const points = chartPoints(values);
  const top = Math.max(Math.max(...points), MIN_SCALE_BPS) * 1.15;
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
