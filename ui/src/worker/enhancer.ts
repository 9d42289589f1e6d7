// GPU picture enhancement in the console worker: an optional Catmull-Rom
// upscale (anti-ringing clamp) followed by an adaptive sharpen, in WebGL2 on
// an offscreen canvas. One enhancer serves the whole worker; programs,
// textures and the framebuffer are reused across frames.

import type { EnhanceLevel } from "../lib/console/protocol";
import { SHARPEN_PEAK } from "./render-plan";

const VERTEX = `#version 300 es
void main() {
  vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
  gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}`;

// Output pixel centre -> source position; two middle Catmull-Rom taps merged
// into one linear fetch per axis (9 bilinear fetches), then clamped between
// the four nearest source texels so edges don't ring.
const UPSCALE = `#version 300 es
precision highp float;
uniform sampler2D src;
uniform vec2 srcSize;
uniform vec2 dstSize;
out vec4 color;
void main() {
  vec2 pos = gl_FragCoord.xy * (srcSize / dstSize);
  vec2 t1 = floor(pos - 0.5) + 0.5;
  vec2 f = pos - t1;
  vec2 w0 = f * (-0.5 + f * (1.0 - 0.5 * f));
  vec2 w1 = 1.0 + f * f * (-2.5 + 1.5 * f);
  vec2 w2 = f * (0.5 + f * (2.0 - 1.5 * f));
  vec2 w3 = f * f * (-0.5 + 0.5 * f);
  vec2 w12 = w1 + w2;
  vec2 p0 = (t1 - 1.0) / srcSize;
  vec2 p12 = (t1 + w2 / w12) / srcSize;
  vec2 p3 = (t1 + 2.0) / srcSize;
  vec3 c = texture(src, vec2(p0.x, p0.y)).rgb * w0.x * w0.y
         + texture(src, vec2(p12.x, p0.y)).rgb * w12.x * w0.y
         + texture(src, vec2(p3.x, p0.y)).rgb * w3.x * w0.y
         + texture(src, vec2(p0.x, p12.y)).rgb * w0.x * w12.y
         + texture(src, vec2(p12.x, p12.y)).rgb * w12.x * w12.y
         + texture(src, vec2(p3.x, p12.y)).rgb * w3.x * w12.y
         + texture(src, vec2(p0.x, p3.y)).rgb * w0.x * w3.y
         + texture(src, vec2(p12.x, p3.y)).rgb * w12.x * w3.y
         + texture(src, vec2(p3.x, p3.y)).rgb * w3.x * w3.y;
  ivec2 hi = ivec2(srcSize) - 1;
  ivec2 b = ivec2(floor(t1));
  vec3 a = texelFetch(src, clamp(b, ivec2(0), hi), 0).rgb;
  vec3 r = texelFetch(src, clamp(b + ivec2(1, 0), ivec2(0), hi), 0).rgb;
  vec3 d = texelFetch(src, clamp(b + ivec2(0, 1), ivec2(0), hi), 0).rgb;
  vec3 dr = texelFetch(src, clamp(b + ivec2(1, 1), ivec2(0), hi), 0).rgb;
  color = vec4(clamp(c, min(min(a, r), min(d, dr)), max(max(a, r), max(d, dr))), 1.0);
}`;

// Contrast-adaptive sharpening; output row y reads source row height - 1 - y.
const SHARPEN = `#version 300 es
precision highp float;
uniform sampler2D src;
uniform vec2 size;
uniform float peak;
out vec4 color;
const vec3 L = vec3(0.2126, 0.7152, 0.0722);
vec3 px(ivec2 p) { return texelFetch(src, clamp(p, ivec2(0), ivec2(size) - 1), 0).rgb; }
void main() {
  ivec2 p = ivec2(gl_FragCoord.xy);
  p.y = int(size.y) - 1 - p.y;
  float a = dot(px(p + ivec2(-1, -1)), L), b = dot(px(p + ivec2(0, -1)), L), c = dot(px(p + ivec2(1, -1)), L);
  float d = dot(px(p + ivec2(-1, 0)), L), f = dot(px(p + ivec2(1, 0)), L);
  float g = dot(px(p + ivec2(-1, 1)), L), h = dot(px(p + ivec2(0, 1)), L), i = dot(px(p + ivec2(1, 1)), L);
  vec3 rgb = px(p);
  float e = dot(rgb, L);
  float mn = min(min(min(d, e), min(f, b)), h);
  mn = mn + min(mn, min(min(a, c), min(g, i)));
  float mx = max(max(max(d, e), max(f, b)), h);
  mx = mx + max(mx, max(max(a, c), max(g, i)));
  float amp = sqrt(clamp(min(mn, 2.0 - mx) / max(mx, 0.00001), 0.0, 1.0));
  float w = amp * peak;
  float l = (e + w * (b + d + f + h)) / (1.0 + 4.0 * w);
  color = vec4(clamp(rgb + (l - e), 0.0, 1.0), 1.0);
}`;

type Program = { program: WebGLProgram; uniforms: Record<string, WebGLUniformLocation | null> };

export class PictureEnhancer {
  readonly canvas: OffscreenCanvas;
  private readonly gl: WebGL2RenderingContext;
  private readonly upscale: Program;
  private readonly sharpen: Program;
  private readonly source: WebGLTexture;
  private readonly middle: WebGLTexture;
  private readonly framebuffer: WebGLFramebuffer;
  private middleSize = { w: 0, h: 0 };
  readonly limit: number;

  constructor() {
    this.canvas = new OffscreenCanvas(1, 1);
    const gl = this.canvas.getContext("webgl2", {
      alpha: false,
      antialias: false,
      depth: false,
      stencil: false,
      premultipliedAlpha: false,
      preserveDrawingBuffer: false,
    });
    if (!gl) throw new Error("no WebGL2");
    this.gl = gl;
    this.limit = Math.min(gl.getParameter(gl.MAX_TEXTURE_SIZE), gl.getParameter(gl.MAX_RENDERBUFFER_SIZE));
    this.upscale = this.program(UPSCALE, ["src", "srcSize", "dstSize"]);
    this.sharpen = this.program(SHARPEN, ["src", "size", "peak"]);
    this.source = this.texture(gl.LINEAR);
    this.middle = this.texture(gl.NEAREST);
    this.framebuffer = gl.createFramebuffer()!;
  }

  get lost(): boolean {
    return this.gl.isContextLost();
  }

  private program(fragment: string, names: string[]): Program {
    const gl = this.gl;
    const compile = (type: number, text: string) => {
      const s = gl.createShader(type)!;
      gl.shaderSource(s, text);
      gl.compileShader(s);
      if (!gl.getShaderParameter(s, gl.COMPILE_STATUS) && !gl.isContextLost()) throw new Error(`shader: ${gl.getShaderInfoLog(s)}`);
      return s;
    };
    const program = gl.createProgram()!;
    gl.attachShader(program, compile(gl.VERTEX_SHADER, VERTEX));
    gl.attachShader(program, compile(gl.FRAGMENT_SHADER, fragment));
    gl.linkProgram(program);
    if (!gl.getProgramParameter(program, gl.LINK_STATUS) && !gl.isContextLost()) throw new Error(`program: ${gl.getProgramInfoLog(program)}`);
    const uniforms: Program["uniforms"] = {};
    for (const n of names) uniforms[n] = gl.getUniformLocation(program, n);
    return { program, uniforms };
  }

  private texture(filter: number): WebGLTexture {
    const gl = this.gl;
    const t = gl.createTexture()!;
    gl.bindTexture(gl.TEXTURE_2D, t);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, filter);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, filter);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    return t;
  }

  /** Renders the picture at w x h; null when it is too large for this GPU. Throws on failure. */
  render(picture: TexImageSource, srcW: number, srcH: number, w: number, h: number, level: Exclude<EnhanceLevel, "off">): OffscreenCanvas | null {
    if (Math.max(w, srcW) > this.limit || Math.max(h, srcH) > this.limit) return null;
    const gl = this.gl;
    if (this.canvas.width !== w || this.canvas.height !== h) {
      this.canvas.width = w;
      this.canvas.height = h;
    }
    gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, false);
    gl.pixelStorei(gl.UNPACK_PREMULTIPLY_ALPHA_WEBGL, false);
    gl.bindTexture(gl.TEXTURE_2D, this.source);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA8, gl.RGBA, gl.UNSIGNED_BYTE, picture);
    let sharpenFrom = this.source;
    if (w !== srcW || h !== srcH) {
      gl.bindTexture(gl.TEXTURE_2D, this.middle);
      if (this.middleSize.w !== w || this.middleSize.h !== h) {
        gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA8, w, h, 0, gl.RGBA, gl.UNSIGNED_BYTE, null);
        this.middleSize = { w, h };
      }
      gl.bindFramebuffer(gl.FRAMEBUFFER, this.framebuffer);
      gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, this.middle, 0);
      gl.viewport(0, 0, w, h);
      gl.useProgram(this.upscale.program);
      gl.activeTexture(gl.TEXTURE0);
      gl.bindTexture(gl.TEXTURE_2D, this.source);
      gl.uniform1i(this.upscale.uniforms.src, 0);
      gl.uniform2f(this.upscale.uniforms.srcSize, srcW, srcH);
      gl.uniform2f(this.upscale.uniforms.dstSize, w, h);
      gl.drawArrays(gl.TRIANGLES, 0, 3);
      sharpenFrom = this.middle;
    }
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    gl.viewport(0, 0, w, h);
    gl.useProgram(this.sharpen.program);
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, sharpenFrom);
    gl.uniform1i(this.sharpen.uniforms.src, 0);
    gl.uniform2f(this.sharpen.uniforms.size, w, h);
    gl.uniform1f(this.sharpen.uniforms.peak, SHARPEN_PEAK[level]);
    gl.drawArrays(gl.TRIANGLES, 0, 3);
    if (gl.isContextLost()) throw new Error("WebGL context lost");
    return this.canvas;
  }
}

export const ENHANCER_FAILURES_ALLOWED = 3;

/** The worker's one enhancer: made on first use and after a lost context; given up after 3 failures in a row. */
export class EnhancerSlot {
  private enhancer: PictureEnhancer | null = null;
  private failures = 0;
  /** Pictures enhanced so far (read by diagnostics and the page tests). */
  rendered = 0;

  constructor(private readonly make: () => PictureEnhancer = () => new PictureEnhancer()) {}

  render(picture: TexImageSource, srcW: number, srcH: number, w: number, h: number, level: Exclude<EnhanceLevel, "off">): OffscreenCanvas | null {
    if (typeof OffscreenCanvas === "undefined" || this.failures >= ENHANCER_FAILURES_ALLOWED) return null;
    try {
      if (!this.enhancer || this.enhancer.lost) this.enhancer = this.make();
      const out = this.enhancer.render(picture, srcW, srcH, w, h, level);
      this.failures = 0;
      if (out) this.rendered++;
      return out;
    } catch (e) {
      this.enhancer = null;
      this.failures++;
      if (this.failures === ENHANCER_FAILURES_ALLOWED) console.warn("picture enhancement unavailable, using the browser's scaling", e);
      return null;
    }
  }
}
