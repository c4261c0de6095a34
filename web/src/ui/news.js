// Threaded news: bundles and categories, a category's thread tree, reading an article, posting
// a new thread or a reply, deleting where the account may.
import { priv } from '../protocol/records.js';
import { clear, confirm, dialog, formatDate, h, prompt } from './dom.js';

export class NewsPanel {
  constructor(app) {
    this.app = app;
    this.client = app.client;
    this.path = [];
    this.kind = 'bundle';
    this.crumbs = h('nav', { class: 'crumbs', 'aria-label': 'News path' });
    this.tools = h('div', { class: 'file-tools' });
    this.list = h('div', { class: 'news-list' });
    this.reader = h('article', { class: 'news-reader', 'aria-live': 'polite' });
    this.el = h('section', { class: 'panel news' }, h('h2', {}, 'News'), this.crumbs, this.tools, h('div', { class: 'news-columns' }, this.list, this.reader));
    this.loaded = false;
  }

  shown() {
    if (!this.loaded) this.load();
  }

  fail(error) {
    this.app.toast(error.message, { kind: 'error' });
  }

  async load() {
    this.loaded = true;
    clear(this.reader);
    try {
      if (this.kind === 'bundle') this.renderBundle(await this.client.newsList(this.path));
      else this.renderCategory(await this.client.articles(this.path));
    } catch (error) {
      this.fail(error);
    }
    this.renderCrumbs();
  }

  go(path, kind) {
    this.path = path;
    this.kind = kind;
    this.load();
  }

  renderCrumbs() {
    clear(this.crumbs);
    this.crumbs.append(h('button', { type: 'button', class: 'link', onclick: () => this.go([], 'bundle') }, 'News'));
    this.path.forEach((name, i) => this.crumbs.append(' / ', h('button', { type: 'button', class: 'link', onclick: () => this.go(this.path.slice(0, i + 1), i === this.path.length - 1 ? this.kind : 'bundle') }, name)));
  }

  renderBundle(items) {
    const c = this.client;
    clear(this.tools);
    if (c.can(priv.createNewsBundles)) this.tools.append(h('button', { type: 'button', onclick: () => this.create('bundle') }, 'New bundle'));
    if (c.can(priv.createNewsCategories)) this.tools.append(h('button', { type: 'button', onclick: () => this.create('category') }, 'New category'));
    clear(this.list);
    if (!items.length) this.list.append(h('p', { class: 'hint' }, 'Nothing here yet.'));
    const ul = h('ul', { class: 'news-items' });
    for (const item of items) {
      const mayDelete = c.can(item.kind === 'bundle' ? priv.deleteNewsBundles : priv.deleteNewsCategories);
      ul.append(h('li', {},
        h('button', { type: 'button', class: 'link', onclick: () => this.go([...this.path, item.name], item.kind) },
          h('span', { class: `icon ${item.kind === 'bundle' ? 'folder' : 'news'}`, 'aria-hidden': 'true' }), item.name, ` (${item.count})`),
        mayDelete ? h('button', { type: 'button', 'aria-label': `Delete ${item.name}`, onclick: async () => {
          if (!(await confirm('Delete', `Delete “${item.name}” and everything in it?`, 'Delete'))) return;
          try {
            await c.deleteNewsItem([...this.path, item.name]);
            this.load();
          } catch (error) {
            this.fail(error);
          }
        } }, 'Delete') : null));
    }
    this.list.append(ul);
  }

  async create(kind) {
    const name = await prompt(kind === 'bundle' ? 'New bundle' : 'New category', 'Name');
    if (!name) return;
    try {
      if (kind === 'bundle') await this.client.createBundle(this.path, name);
      else await this.client.createCategory(this.path, name);
      this.load();
    } catch (error) {
      this.fail(error);
    }
  }

  renderCategory(articles) {
    const c = this.client;
    clear(this.tools);
    if (c.can(priv.postArticles)) this.tools.append(h('button', { type: 'button', onclick: () => this.compose(0) }, 'New thread'));
    clear(this.list);
    if (!articles.length) this.list.append(h('p', { class: 'hint' }, 'No articles yet.'));
    const tree = h('ul', { class: 'threads', role: 'tree', 'aria-label': 'Articles' });
    for (const a of articles) {
      tree.append(h('li', { role: 'treeitem', 'aria-level': a.depth + 1, style: `--depth:${a.depth}` },
        h('button', { type: 'button', class: 'link', onclick: () => this.read(a.id) }, a.title || '(no title)'),
        h('span', { class: 'meta' }, ` ${a.poster}, ${formatDate(a.date)}`)));
    }
    this.list.append(tree);
  }

  async read(id) {
    const c = this.client;
    try {
      const a = await c.article(this.path, id);
      clear(this.reader);
      this.reader.append(
        h('h3', {}, a.title || '(no title)'),
        h('p', { class: 'meta' }, `${a.poster}, ${formatDate(a.date)}`),
        h('pre', { class: 'article-text' }, a.text),
        h('div', { class: 'file-tools' },
          a.prev ? h('button', { type: 'button', onclick: () => this.read(a.prev) }, 'Previous') : null,
          a.next ? h('button', { type: 'button', onclick: () => this.read(a.next) }, 'Next') : null,
          a.parent ? h('button', { type: 'button', onclick: () => this.read(a.parent) }, 'Parent') : null,
          c.can(priv.postArticles) ? h('button', { type: 'button', onclick: () => this.compose(id, a.title) }, 'Reply') : null,
          c.can(priv.deleteArticles) ? h('button', { type: 'button', onclick: () => this.remove(id) }, 'Delete') : null));
      this.reader.querySelector('h3').setAttribute('tabindex', '-1');
      this.reader.querySelector('h3').focus();
    } catch (error) {
      this.fail(error);
    }
  }

  async compose(parent, title = '') {
    const t = h('input', { name: 'title', maxlength: 31, required: true, value: parent && !title.startsWith('Re:') ? `Re: ${title}`.slice(0, 31) : title });
    const body = h('textarea', { name: 'text', rows: 10, required: true });
    const ok = await dialog(parent ? 'Reply' : 'New thread', h('div', {}, h('label', { class: 'field' }, h('span', {}, 'Title'), t), h('label', { class: 'field' }, h('span', {}, 'Text'), body)), [
      { label: 'Cancel', value: () => false },
      { label: 'Post', primary: true, value: () => true },
    ]);
    if (!ok) return;
    try {
      await this.client.post(this.path, { parent, title: t.value, text: body.value });
      this.load();
    } catch (error) {
      this.fail(error);
    }
  }

  async remove(id) {
    const recursive = h('input', { type: 'checkbox', checked: true });
    const ok = await dialog('Delete article', h('label', { class: 'check' }, recursive, ' With all its replies'), [
      { label: 'Cancel', value: () => false },
      { label: 'Delete', primary: true, value: () => true },
    ]);
    if (!ok) return;
    try {
      await this.client.deleteArticle(this.path, id, recursive.checked);
      this.load();
    } catch (error) {
      this.fail(error);
    }
  }
}
